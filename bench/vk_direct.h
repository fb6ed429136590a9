// The baselines' own Vulkan 1.3 device (dynamic rendering, synchronisation 2) on the
// first physical device, for benchmarks that compare the GPU layer with direct calls.
#pragma once
// Vulkan structures are started from their sType alone, the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <vulkan/vulkan.h>

struct vk_direct_device {
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice dev = VK_NULL_HANDLE;
};

inline vk_direct_device vk_direct_device_create() {
  vk_direct_device out;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "bench", 0, nullptr, 0, VK_API_VERSION_1_3};
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  VkInstance inst;
  vkCreateInstance(&ici, nullptr, &inst);
  uint32_t n = 1;
  vkEnumeratePhysicalDevices(inst, &n, &out.pd);
  float prio = 1;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f13, 0, 1, &qi, 0, nullptr, 0, nullptr, nullptr};
  vkCreateDevice(out.pd, &di, nullptr, &out.dev);
  return out;
}
