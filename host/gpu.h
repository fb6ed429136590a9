// The GPU layer: a Direct3D 12-shaped set of objects of our own (factory, adapters,
// device, queue, allocators, command lists, fences, committed resources, descriptor
// heaps, root signatures, pipelines, swap chain) over Vulkan 1.3. Results are the
// platform's HRESULT values and every enum keeps the platform's numbers, so the
// renderers are written against the same calls they would make on the platform.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using GpuResult = int32_t;
constexpr GpuResult kGpuOk = 0;
constexpr GpuResult kGpuFalse = 1;
constexpr GpuResult kGpuFail = int32_t(0x80004005);         // E_FAIL
constexpr GpuResult kGpuInvalidArg = int32_t(0x80070057);   // E_INVALIDARG
constexpr GpuResult kGpuOutOfMemory = int32_t(0x8007000E);  // E_OUTOFMEMORY
constexpr GpuResult kGpuNoInterface = int32_t(0x80004002);  // E_NOINTERFACE
constexpr GpuResult kGpuInvalidCall = int32_t(0x887A0001);  // DXGI_ERROR_INVALID_CALL
constexpr GpuResult kGpuNotFound = int32_t(0x887A0002);     // DXGI_ERROR_NOT_FOUND
constexpr GpuResult kGpuDeviceRemoved = int32_t(0x887A0005);
constexpr GpuResult kGpuDeviceHung = int32_t(0x887A0006);
constexpr GpuResult kGpuUnsupported = int32_t(0x887A0004);  // DXGI_ERROR_UNSUPPORTED
constexpr bool gpu_failed(GpuResult r) { return r < 0; }

// DXGI_FORMAT numbers.
enum GpuFormat : uint32_t {
  kFmtUnknown = 0,
  kFmtR32G32B32A32Float = 2,
  kFmtR32G32B32Float = 6,
  kFmtR16G16B16A16Float = 10,
  kFmtR32G32Float = 16,
  kFmtR32G8X24Typeless = 19,  // a D32S8 depth buffer whose planes can also be read
  kFmtD32FloatS8X24Uint = 20,
  kFmtR32FloatX8X24Typeless = 21,  // its depth plane as a float view
  kFmtX32TypelessG8X24Uint = 22,   // its stencil plane
  kFmtR8G8B8A8Unorm = 28,
  kFmtR8G8B8A8Uint = 30,
  kFmtR16G16Float = 34,
  kFmtR16G16Unorm = 35,
  kFmtR32Typeless = 39,
  kFmtD32Float = 40,
  kFmtR32Float = 41,
  kFmtR32Uint = 42,
  kFmtR24G8Typeless = 44,
  kFmtD24UnormS8Uint = 45,
  kFmtR24UnormX8Typeless = 46,
  kFmtX24TypelessG8Uint = 47,
  kFmtR8G8Unorm = 49,
  kFmtR16Float = 54,
  kFmtR16Unorm = 56,
  kFmtR16Uint = 57,
  kFmtR8Unorm = 61,
  kFmtBC1Unorm = 71,
  kFmtBC2Unorm = 74,
  kFmtBC3Unorm = 77,
  kFmtB8G8R8A8Unorm = 87,
};

// D3D12_RESOURCE_STATES bits.
enum : uint32_t {
  kStateCommon = 0,
  kStatePresent = 0,
  kStateVertexAndConstantBuffer = 0x1,
  kStateIndexBuffer = 0x2,
  kStateRenderTarget = 0x4,
  kStateUnorderedAccess = 0x8,
  kStateDepthWrite = 0x10,
  kStateDepthRead = 0x20,
  kStateNonPixelShaderResource = 0x40,
  kStatePixelShaderResource = 0x80,
  kStateCopyDest = 0x400,
  kStateCopySource = 0x800,
  kStateGenericRead = 0xAC3,
};

enum GpuHeapType : uint32_t { kHeapDefault = 1, kHeapUpload = 2, kHeapReadback = 3 };
enum GpuResourceDimension : uint32_t { kDimBuffer = 1, kDimTexture2D = 3 };
enum GpuTextureLayout : uint32_t { kLayoutUnknown = 0, kLayoutRowMajor = 1 };
enum : uint32_t {
  kResFlagNone = 0,
  kResFlagAllowRenderTarget = 1,
  kResFlagAllowDepthStencil = 2,
  kResFlagAllowUnorderedAccess = 4,
};
enum GpuDescriptorHeapType : uint32_t { kHeapCbvSrvUav = 0, kHeapSampler = 1, kHeapRtv = 2, kHeapDsv = 3 };
enum : uint32_t { kHeapFlagNone = 0, kHeapFlagShaderVisible = 1 };
enum GpuCommandListType : uint32_t { kListDirect = 0 };
enum : uint32_t { kFeatureLevel11_0 = 0xB000 };
enum : uint32_t { kClearDepth = 1, kClearStencil = 2 };
enum GpuTopology : uint32_t {
  kTopoUndefined = 0,
  kTopoPointList = 1,
  kTopoLineList = 2,
  kTopoLineStrip = 3,
  kTopoTriangleList = 4,
  kTopoTriangleStrip = 5,
};
enum GpuTopologyType : uint32_t { kTopoTypePoint = 1, kTopoTypeLine = 2, kTopoTypeTriangle = 3 };
enum GpuFilter : uint32_t { kFilterMinMagMipPoint = 0, kFilterMinMagMipLinear = 0x15, kFilterAnisotropic = 0x55 };
enum GpuAddressMode : uint32_t { kAddrWrap = 1, kAddrMirror = 2, kAddrClamp = 3, kAddrBorder = 4, kAddrMirrorOnce = 5 };
enum GpuComparison : uint32_t {
  kCmpNone = 0,
  kCmpNever = 1,
  kCmpLess = 2,
  kCmpEqual = 3,
  kCmpLessEqual = 4,
  kCmpGreater = 5,
  kCmpNotEqual = 6,
  kCmpGreaterEqual = 7,
  kCmpAlways = 8,
};
enum GpuBlend : uint32_t {
  kBlendZero = 1,
  kBlendOne = 2,
  kBlendSrcColor = 3,
  kBlendInvSrcColor = 4,
  kBlendSrcAlpha = 5,
  kBlendInvSrcAlpha = 6,
  kBlendDestAlpha = 7,
  kBlendInvDestAlpha = 8,
  kBlendDestColor = 9,
  kBlendInvDestColor = 10,
};
enum GpuBlendOp : uint32_t { kBlendOpAdd = 1, kBlendOpSubtract = 2, kBlendOpRevSubtract = 3, kBlendOpMin = 4, kBlendOpMax = 5 };
enum GpuCull : uint32_t { kCullNone = 1, kCullFront = 2, kCullBack = 3 };
enum GpuFill : uint32_t { kFillWireframe = 2, kFillSolid = 3 };
enum GpuRootParamType : uint32_t { kRootTable = 0, kRootConstants = 1, kRootCbv = 2, kRootSrv = 3, kRootUav = 4 };
enum GpuRangeType : uint32_t { kRangeSrv = 0, kRangeUav = 1, kRangeCbv = 2, kRangeSampler = 3 };
enum GpuVisibility : uint32_t { kVisAll = 0, kVisVertex = 1, kVisHull = 2, kVisDomain = 3, kVisGeometry = 4, kVisPixel = 5 };
constexpr uint32_t kRangeOffsetAppend = 0xFFFFFFFFu;
enum : uint32_t {
  kRootFlagAllowInputLayout = 0x1,
  kRootFlagDenyVertex = 0x2,
  kRootFlagDenyHull = 0x4,
  kRootFlagDenyDomain = 0x8,
  kRootFlagDenyGeometry = 0x10,
  kRootFlagDenyPixel = 0x20,
};
enum : uint32_t { kRootSigVersion1_0 = 1 };
enum : uint32_t { kPresentAllowTearing = 0x200 };
enum : uint32_t { kSwapFlagAllowTearing = 2048 };
enum : uint32_t { kSwapEffectFlipDiscard = 4 };
enum : uint32_t { kScalingStretch = 0 };
enum : uint32_t { kMwaNoAltEnter = 2 };
enum GpuPreference : uint32_t { kPrefUnspecified = 0, kPrefMinimumPower = 1, kPrefHighPerformance = 2 };
enum : uint32_t { kAdapterFlagSoftware = 2 };
enum : uint32_t { kFeatureTearing = 0 };

struct GpuCpuHandle {
  uintptr_t ptr;
};
struct GpuGpuHandle {
  uint64_t ptr;
};
using GpuVirtualAddress = uint64_t;

// Byte blobs: compiled shaders, serialised root signatures, error texts.
// Counted like the other objects: caches hand out shared references.
struct GpuBlob {
  std::vector<uint8_t> bytes;
  const void* GetBufferPointer() const { return bytes.data(); }
  size_t GetBufferSize() const { return bytes.size(); }
  uint32_t AddRef() { return ++refs; }
  void Release() {
    if (--refs == 0) delete this;
  }
  uint32_t refs = 1;
};

struct GpuResourceDesc {
  uint32_t Dimension;
  uint64_t Alignment;
  uint64_t Width;
  uint32_t Height;
  uint16_t DepthOrArraySize;
  uint16_t MipLevels;
  uint32_t Format;
  uint32_t SampleCount, SampleQuality;
  uint32_t Layout;
  uint32_t Flags;
};
struct GpuClearValue {
  uint32_t Format;
  float Color[4];
  float Depth;
  uint8_t Stencil;
};
struct GpuRange {
  size_t Begin, End;
};

struct GpuSamplerDesc {
  uint32_t Filter;
  uint32_t AddressU, AddressV, AddressW;
  float MipLODBias;
  uint32_t MaxAnisotropy;
  uint32_t ComparisonFunc;
  float BorderColor[4];
  float MinLOD, MaxLOD;
};
struct GpuStaticSampler {
  uint32_t Filter;
  uint32_t AddressU, AddressV, AddressW;
  float MipLODBias;
  uint32_t MaxAnisotropy;
  uint32_t ComparisonFunc;
  uint32_t BorderColor;
  float MinLOD, MaxLOD;
  uint32_t ShaderRegister, RegisterSpace, ShaderVisibility;
};
struct GpuDescriptorRange {
  uint32_t RangeType, NumDescriptors, BaseShaderRegister, RegisterSpace, OffsetInDescriptorsFromTableStart;
};
struct GpuRootParameter {
  uint32_t ParameterType;
  // Table: ranges; constants: register, space, count; descriptors: register, space.
  uint32_t NumDescriptorRanges;
  const GpuDescriptorRange* pDescriptorRanges;
  uint32_t ShaderRegister, RegisterSpace, Num32BitValues;
  uint32_t ShaderVisibility;
};
struct GpuRootSignatureDesc {
  uint32_t NumParameters;
  const GpuRootParameter* pParameters;
  uint32_t NumStaticSamplers;
  const GpuStaticSampler* pStaticSamplers;
  uint32_t Flags;
};

struct GpuShaderBytecode {
  const void* pShaderBytecode;
  size_t BytecodeLength;
};
struct GpuInputElement {
  const char* SemanticName;
  uint32_t SemanticIndex, Format, InputSlot, AlignedByteOffset, InputSlotClass, InstanceDataStepRate;
};
struct GpuRenderTargetBlend {
  int BlendEnable, LogicOpEnable;
  uint32_t SrcBlend, DestBlend, BlendOp, SrcBlendAlpha, DestBlendAlpha, BlendOpAlpha, LogicOp;
  uint8_t RenderTargetWriteMask;
};
struct GpuBlendDesc {
  int AlphaToCoverageEnable, IndependentBlendEnable;
  GpuRenderTargetBlend RenderTarget[8];
};
struct GpuRasterizerDesc {
  uint32_t FillMode, CullMode;
  int FrontCounterClockwise;
  int32_t DepthBias;
  float DepthBiasClamp, SlopeScaledDepthBias;
  int DepthClipEnable, MultisampleEnable, AntialiasedLineEnable;
  uint32_t ForcedSampleCount, ConservativeRaster;
};
struct GpuStencilOpDesc {
  uint32_t StencilFailOp, StencilDepthFailOp, StencilPassOp, StencilFunc;
};
struct GpuDepthStencilDesc {
  int DepthEnable;
  uint32_t DepthWriteMask;  // 0 zero, 1 all
  uint32_t DepthFunc;
  int StencilEnable;
  uint8_t StencilReadMask, StencilWriteMask;
  GpuStencilOpDesc FrontFace, BackFace;
};
struct GpuPipelineDesc {
  struct GpuRootSignature* pRootSignature;
  GpuShaderBytecode VS, PS;
  GpuBlendDesc BlendState;
  uint32_t SampleMask;
  GpuRasterizerDesc RasterizerState;
  GpuDepthStencilDesc DepthStencilState;
  const GpuInputElement* pInputElementDescs;
  uint32_t NumElements;
  uint32_t PrimitiveTopologyType;
  uint32_t NumRenderTargets;
  uint32_t RTVFormats[8];
  uint32_t DSVFormat;
  uint32_t SampleCount, SampleQuality;
};

struct GpuComputePipelineDesc {
  struct GpuRootSignature* pRootSignature;
  GpuShaderBytecode CS;
};

struct GpuRtvDesc {
  uint32_t Format;  // kFmtUnknown: the resource's
};
struct GpuDsvDesc {
  uint32_t Format;
};
// View dimensions (the platform's numbers): a 2D view of slice 0, an array of all
// slices, or a cube view of a 6-slice square texture.
enum : uint32_t { kSrvDimTexture2D = 4, kSrvDimTexture2DArray = 5, kSrvDimTextureCube = 9 };
struct GpuSrvDesc {
  uint32_t Format;
  // Per output channel R, G, B, A, 3 bits each from bit 0: the memory component
  // 0-3 (R, G, B, A), or kMapForce0 / kMapForce1; bit 0x1000 always set.
  uint32_t Shader4ComponentMapping;  // 0 or 0x1688 = default
  uint32_t MostDetailedMip, MipLevels;
  uint32_t PlaneSlice;  // a depth-stencil texture: 0 depth, 1 stencil
  uint32_t ViewDimension = 0;  // kSrvDim*; 0: 2D, or a 2D array for a texture of several slices
};
constexpr uint32_t kDefaultComponentMapping = 0x1688;
enum : uint32_t { kMapForce0 = 4, kMapForce1 = 5 };
constexpr uint32_t gpu_component_mapping(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 3 | b << 6 | a << 9 | 0x1000;
}
struct GpuUavDesc {
  uint32_t Format;  // kFmtUnknown: the resource's
};
struct GpuCbvDesc {
  GpuVirtualAddress BufferLocation;
  uint32_t SizeInBytes;
};

struct GpuViewport {
  float TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};
struct GpuRect {
  int32_t left, top, right, bottom;
};
struct GpuVertexBufferView {
  GpuVirtualAddress BufferLocation;
  uint32_t SizeInBytes, StrideInBytes;
};
struct GpuIndexBufferView {
  GpuVirtualAddress BufferLocation;
  uint32_t SizeInBytes, Format;
};
struct GpuBarrier {  // transitions only
  struct GpuResource* pResource;
  uint32_t Subresource;  // 0xFFFFFFFF: all
  uint32_t StateBefore, StateAfter;
};
constexpr uint32_t kAllSubresources = 0xFFFFFFFFu;
struct GpuFootprint {  // placed subresource footprint
  uint64_t Offset;
  uint32_t Format, Width, Height, Depth, RowPitch;
};
struct GpuBox {
  uint32_t left, top, front, right, bottom, back;
};
// A copy location: a texture subresource, or a buffer with a placed footprint.
struct GpuCopyLocation {
  struct GpuResource* pResource;
  bool placed;
  uint32_t SubresourceIndex;
  GpuFootprint Footprint;
};

struct GpuAdapterDesc {
  std::string Description;
  uint64_t DedicatedVideoMemory;
  uint32_t Flags;  // kAdapterFlagSoftware
};

// What the objects have in common: a count of references (Release frees at 0; an
// object the GPU may still read outlives its last reference until its work is done).
// The count is atomic: the fence watcher drops references while other threads take them.
struct GpuObject {
  GpuObject();
  virtual ~GpuObject();
  uint32_t AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release();
  // The debug name, UTF-8 (breadcrumbs and messages carry it; frame debuggers see it
  // on the driver's object).
  void SetName(const char* name) {
    name_ = name ? name : "";
    on_name();
  }
  const std::string& GetName() const { return name_; }
 protected:
  std::atomic<uint32_t> refs_{1};
  std::string name_;
  virtual void on_last_release() { delete this; }
  virtual void on_name() {}
};

struct GpuResource : GpuObject {
  virtual GpuResult Map(uint32_t subresource, const GpuRange* read_range, void** data) = 0;
  virtual void Unmap(uint32_t subresource, const GpuRange* written_range) = 0;
  virtual GpuResourceDesc GetDesc() const = 0;
  virtual GpuVirtualAddress GetGPUVirtualAddress() const = 0;
};
struct GpuDescriptorHeap : GpuObject {
  virtual GpuCpuHandle GetCPUDescriptorHandleForHeapStart() const = 0;
  virtual GpuGpuHandle GetGPUDescriptorHandleForHeapStart() const = 0;
};
struct GpuRootSignature : GpuObject {};
struct GpuPipelineState : GpuObject {};
struct GpuCommandAllocator : GpuObject {
  virtual GpuResult Reset() = 0;
};
struct GpuFence : GpuObject {
  virtual uint64_t GetCompletedValue() = 0;
  // Arms the event for value: it is set once the fence reaches it.
  virtual GpuResult SetEventOnCompletion(uint64_t value, struct host_event* event) = 0;
  virtual GpuResult Signal(uint64_t value) = 0;  // from the CPU
};
struct GpuCommandList : GpuObject {
  virtual GpuResult Close() = 0;
  virtual GpuResult Reset(GpuCommandAllocator* allocator, GpuPipelineState* initial) = 0;
  virtual void ResourceBarrier(uint32_t count, const GpuBarrier* barriers) = 0;
  virtual void OMSetRenderTargets(uint32_t count, const GpuCpuHandle* rtvs, bool single_range,
                                  const GpuCpuHandle* dsv) = 0;
  virtual void ClearRenderTargetView(GpuCpuHandle rtv, const float color[4], uint32_t rects,
                                     const GpuRect* rect) = 0;
  virtual void ClearDepthStencilView(GpuCpuHandle dsv, uint32_t flags, float depth, uint8_t stencil,
                                     uint32_t rects, const GpuRect* rect) = 0;
  virtual void RSSetViewports(uint32_t count, const GpuViewport* viewports) = 0;
  virtual void RSSetScissorRects(uint32_t count, const GpuRect* rects) = 0;
  virtual void OMSetStencilRef(uint32_t reference) = 0;
  virtual void SetPipelineState(GpuPipelineState* pipeline) = 0;
  virtual void SetGraphicsRootSignature(GpuRootSignature* root) = 0;
  virtual void SetDescriptorHeaps(uint32_t count, GpuDescriptorHeap* const* heaps) = 0;
  virtual void SetGraphicsRootDescriptorTable(uint32_t index, GpuGpuHandle base) = 0;
  virtual void SetGraphicsRoot32BitConstants(uint32_t index, uint32_t count, const void* data, uint32_t offset) = 0;
  virtual void SetGraphicsRootConstantBufferView(uint32_t index, GpuVirtualAddress address) = 0;
  virtual void IASetPrimitiveTopology(uint32_t topology) = 0;
  virtual void IASetVertexBuffers(uint32_t start, uint32_t count, const GpuVertexBufferView* views) = 0;
  virtual void IASetIndexBuffer(const GpuIndexBufferView* view) = 0;
  virtual void DrawInstanced(uint32_t vertices, uint32_t instances, uint32_t first_vertex, uint32_t first_instance) = 0;
  virtual void DrawIndexedInstanced(uint32_t indices, uint32_t instances, uint32_t first_index, int32_t base_vertex,
                                    uint32_t first_instance) = 0;
  virtual void CopyTextureRegion(const GpuCopyLocation* dst, uint32_t x, uint32_t y, uint32_t z,
                                 const GpuCopyLocation* src, const GpuBox* box) = 0;
  virtual void CopyBufferRegion(GpuResource* dst, uint64_t dst_offset, GpuResource* src, uint64_t src_offset,
                                uint64_t bytes) = 0;
  // Every subresource of src into dst, which has the same size, format and slices.
  virtual void CopyResource(GpuResource* dst, GpuResource* src) = 0;
  // Compute: its own root signature and tables, beside the graphics ones.
  virtual void SetComputeRootSignature(GpuRootSignature* root) = 0;
  virtual void SetComputeRootDescriptorTable(uint32_t index, GpuGpuHandle base) = 0;
  virtual void Dispatch(uint32_t x, uint32_t y, uint32_t z) = 0;
  // Orders the unordered-access writes to the resource (null: to every resource).
  virtual void UavBarrier(GpuResource* resource) = 0;
};
struct GpuCommandQueue : GpuObject {
  virtual void ExecuteCommandLists(uint32_t count, GpuCommandList* const* lists) = 0;
  virtual GpuResult Signal(GpuFence* fence, uint64_t value) = 0;
};

// One message of the debug layer's queue (validation findings, the layer's refusals).
struct GpuInfoMessage {
  int severity;  // 0 info, 1 warning, 2 error
  std::string text;
};

// One command list's operations as the device-loss report reads them: the
// platform's operation numbers (3 draw, 4 indexed draw, 6 dispatch, 7 buffer copy,
// 8 texture copy, 12 render-target clear, 14 depth clear, 15 barrier, 17 present).
struct GpuBreadcrumbNode {
  std::string list_name, queue_name;
  std::vector<uint32_t> ops;
  uint32_t last_completed;  // operations the GPU finished
};

// A store of compiled pipelines by name that lives on disk between runs: made from
// the bytes Serialize wrote (refused when they are damaged or from another device,
// driver or compiler) or empty. A name loads only with the description it was
// stored under.
struct GpuPipelineLibrary : GpuObject {
  virtual GpuResult StorePipeline(const wchar_t* name, GpuPipelineState* pipeline) = 0;
  virtual GpuResult LoadGraphicsPipeline(const wchar_t* name, const GpuPipelineDesc* desc,
                                         GpuPipelineState** out) = 0;
  virtual size_t GetSerializedSize() = 0;
  virtual GpuResult Serialize(void* data, size_t size) = 0;
};

struct GpuDevice : GpuObject {
  virtual GpuResult CreateCommandQueue(GpuCommandListType type, GpuCommandQueue** out) = 0;
  virtual GpuResult CreateCommandAllocator(GpuCommandListType type, GpuCommandAllocator** out) = 0;
  virtual GpuResult CreateCommandList(uint32_t node, GpuCommandListType type, GpuCommandAllocator* allocator,
                                      GpuPipelineState* initial, GpuCommandList** out) = 0;
  virtual GpuResult CreateFence(uint64_t initial, uint32_t flags, GpuFence** out) = 0;
  virtual GpuResult CreateCommittedResource(GpuHeapType heap, const GpuResourceDesc* desc, uint32_t initial_state,
                                            const GpuClearValue* clear, GpuResource** out) = 0;
  virtual GpuResult CreateDescriptorHeap(GpuDescriptorHeapType type, uint32_t count, uint32_t flags,
                                         GpuDescriptorHeap** out) = 0;
  virtual uint32_t GetDescriptorHandleIncrementSize(GpuDescriptorHeapType type) = 0;
  virtual void CreateRenderTargetView(GpuResource* resource, const GpuRtvDesc* desc, GpuCpuHandle dest) = 0;
  virtual void CreateDepthStencilView(GpuResource* resource, const GpuDsvDesc* desc, GpuCpuHandle dest) = 0;
  // A null resource makes a null view: reads give zeros.
  virtual void CreateShaderResourceView(GpuResource* resource, const GpuSrvDesc* desc, GpuCpuHandle dest) = 0;
  virtual void CreateConstantBufferView(const GpuCbvDesc* desc, GpuCpuHandle dest) = 0;
  virtual void CreateSampler(const GpuSamplerDesc* desc, GpuCpuHandle dest) = 0;
  virtual GpuResult CreateRootSignature(uint32_t node, const void* blob, size_t size, GpuRootSignature** out) = 0;
  virtual GpuResult CreateGraphicsPipelineState(const GpuPipelineDesc* desc, GpuPipelineState** out) = 0;
  virtual GpuResult CreateComputePipelineState(const GpuComputePipelineDesc* desc, GpuPipelineState** out) = 0;
  virtual void CreateUnorderedAccessView(GpuResource* resource, const GpuUavDesc* desc, GpuCpuHandle dest) = 0;
  // Copies descriptors: the destination ranges are filled in order from the source ranges.
  virtual void CopyDescriptors(uint32_t dst_ranges, const GpuCpuHandle* dst_starts, const uint32_t* dst_sizes,
                               uint32_t src_ranges, const GpuCpuHandle* src_starts, const uint32_t* src_sizes,
                               GpuDescriptorHeapType type) = 0;
  virtual GpuResult GetDeviceRemovedReason() = 0;
  // size 0: an empty library.
  virtual GpuResult CreatePipelineLibrary(const void* blob, size_t size, GpuPipelineLibrary** out) = 0;
  // The last submitted lists, oldest first (at most 16).
  virtual GpuResult GetAutoBreadcrumbs(std::vector<GpuBreadcrumbNode>* out) = 0;
  // The faulting address of a device loss: this host has no page-fault reporting.
  virtual GpuResult GetPageFaultAddress(uint64_t* va) = 0;
  // The debug layer's messages so far (validation only with the debug layer on).
  virtual std::vector<GpuInfoMessage> TakeInfoMessages() = 0;
};

struct GpuAdapter : GpuObject {
  virtual GpuAdapterDesc GetDesc() const = 0;
};

// What the swap chain presents into: the window's drawable surface, as the window
// family offers it (RGBA8 rows).
struct GpuPresentTarget {
  void* ctx;
  bool (*present_rgba)(void* ctx, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch);
};
struct GpuSwapChainDesc {
  uint32_t Width, Height, Format, SampleCount, SampleQuality, BufferUsage, BufferCount, Scaling, SwapEffect,
      AlphaMode, Flags;
};
struct GpuSwapChain : GpuObject {
  virtual GpuResult GetBuffer(uint32_t index, GpuResource** out) = 0;
  virtual uint32_t GetCurrentBackBufferIndex() = 0;
  virtual GpuResult Present(uint32_t sync_interval, uint32_t flags) = 0;
};

struct GpuFactory : GpuObject {
  virtual GpuResult EnumAdapterByGpuPreference(uint32_t index, GpuPreference pref, GpuAdapter** out) = 0;
  virtual GpuResult CheckFeatureSupport(uint32_t feature, void* data, uint32_t size) = 0;
  virtual GpuResult CreateSwapChainForTarget(GpuCommandQueue* queue, const GpuPresentTarget* target,
                                             const GpuSwapChainDesc* desc, GpuSwapChain** out) = 0;
  virtual GpuResult MakeWindowAssociation(const GpuPresentTarget* target, uint32_t flags) = 0;
};

GpuResult gpu_create_factory(GpuFactory** out);
// The debug layer: validation (with synchronisation checks) into the info queue of
// every device created after it.
GpuResult gpu_enable_debug_layer();
// adapter null: the default adapter.
GpuResult gpu_create_device(GpuAdapter* adapter, uint32_t feature_level, GpuDevice** out);
GpuResult gpu_serialize_root_signature(const GpuRootSignatureDesc* desc, uint32_t version, GpuBlob** blob,
                                       GpuBlob** error);

// Test hooks for what this machine cannot show: a hardware adapter, device loss,
// tearing support, a GPU that does not finish (submissions held back until released).
struct GpuTestHooks {
  bool adapters_hardware = false;  // the CPU adapter counts as hardware
  bool tearing = false;            // the factory reports tearing support
  uint64_t budget_bytes = 4ull << 30;
  uint32_t fail_texture_at = 0;  // the n-th texture creation from now fails as out of memory (0 none)
};
GpuTestHooks& gpu_test_hooks();
void gpu_test_remove_device(GpuDevice* device);              // reason: DXGI_ERROR_DEVICE_HUNG
// The next command-list Close, queue Signal, fence SetEventOnCompletion or swap-chain
// Present on the device fails (the device counts as hung from then on).
void gpu_test_fail_next(GpuDevice* device);
void gpu_test_hold_submissions(GpuCommandQueue* queue, bool hold);  // held work neither runs nor signals
// Answers, for tests, whether an object still exists (by its address).
bool gpu_test_alive(const void* object);
