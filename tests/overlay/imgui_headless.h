// ImGui driven without a renderer: a context of the test's own, frames whose text is
// captured through ImGui's log, and clicks by item id (activated on the next frame).
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

class imgui_headless {
 public:
  explicit imgui_headless(float width = 1600, float height = 3000) : width_(width), height_(height) {
    prev_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);  // CreateContext keeps a context already current
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels;
    int w, h;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~imgui_headless() {
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(prev_);
  }
  imgui_headless(const imgui_headless&) = delete;
  imgui_headless& operator=(const imgui_headless&) = delete;

  // One frame with body inside a window "T" that fills the display; answers the text
  // the frame drew (nothing without capture).
  std::string frame(const std::function<void()>& body, bool capture = true) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width_, height_));
    ImGui::Begin("T", nullptr, ImGuiWindowFlags_NoSavedSettings);
    if (capture) ImGui::LogToBuffer(0);  // depth 0: logging opens no tree node
    body();
    std::string text = capture ? ctx_->LogBuffer.c_str() : "";
    if (capture) ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return text;
  }
  // The window whose name begins with prefix ("T/player_"), or null.
  static ImGuiWindow* window(const char* prefix) {
    for (ImGuiWindow* w : GImGui->Windows)
      if (std::strncmp(w->Name, prefix, std::strlen(prefix)) == 0) return w;
    return nullptr;
  }
  // The id of an item under the window's id stack: each piece pushed as a string.
  static ImGuiID id(ImGuiWindow* w, std::initializer_list<const char*> path) {
    ImGuiID seed = w ? w->ID : 0;
    for (const char* p : path) seed = ImHashStr(p, 0, seed);
    return seed;
  }
  // Presses the item in the next frame.
  static void click(ImGuiID id) { ImGui::ActivateItem(id); }

 private:
  ImGuiContext* ctx_;
  ImGuiContext* prev_;
  float width_, height_;
};
