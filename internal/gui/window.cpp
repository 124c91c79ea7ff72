#include "internal/gui/window.h"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/gui/display.h"
#include "internal/gui/screens.h"

// The OpenGL entry points the frame itself needs (the ImGui back-end loads
// its own).
extern "C" {
void glViewport(int x, int y, int width, int height);
void glClearColor(float r, float g, float b, float a);
void glClear(unsigned int mask);
void glReadPixels(int x, int y, int width, int height, unsigned int format, unsigned int type, void* pixels);
void glPixelStorei(unsigned int pname, int param);
}

namespace qovi::gui {

namespace {

constexpr unsigned int kGlColorBufferBit = 0x00004000;
constexpr unsigned int kGlRgba = 0x1908;
constexpr unsigned int kGlUnsignedByte = 0x1401;
constexpr unsigned int kGlPackAlignment = 0x0D05;
// Frames drawn at most while the window settles (a focus move that cannot
// happen, say, because the screen changed) before it waits again.
constexpr int kMaxSettleFrames = 8;
// How far one notch of the wheel scrolls.
constexpr float kWheelStepPx = 40;
// The ring around the button that has the keyboard focus.
constexpr Color kFocusRing = WithAlpha(kColorAccent, 160);

ImU32 Col(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 Vec(Pt p) { return ImVec2(static_cast<float>(p.x), static_cast<float>(p.y)); }

// A hovered or pressed button's background: towards black on light
// colours, towards white on dark ones; a transparent one gets a grey veil.
Color Shade(Color c, bool hovered, bool active) {
  if (!hovered && !active) return c;
  if (c.a == 0) return Color{0x88, 0x88, 0x88, static_cast<uint8_t>(active ? 0x66 : 0x44)};
  int lum = (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
  int target = lum > 128 ? 0 : 255;
  int ratio = active ? 0x40 : 0x20;
  auto mix = [&](uint8_t v) { return static_cast<uint8_t>((v * (255 - ratio) + target * ratio) / 255); };
  return Color{mix(c.r), mix(c.g), mix(c.b), c.a};
}

void FillEllipsePath(ImDrawList* dl, Rect r, ImU32 col) {
  const float cx = (r.min.x + r.max.x) / 2.0f, cy = (r.min.y + r.max.y) / 2.0f;
  const float rx = r.Dx() / 2.0f, ry = r.Dy() / 2.0f;
  if (rx <= 0 || ry <= 0) return;
  const int n = std::clamp(static_cast<int>(std::max(rx, ry) * 4), 12, 64);
  for (int i = 0; i < n; ++i) {
    float a = 2.0f * 3.14159265f * static_cast<float>(i) / static_cast<float>(n);
    dl->PathLineTo(ImVec2(cx + rx * std::cos(a), cy + ry * std::sin(a)));
  }
  dl->PathFillConvex(col);
}

// Keeps an ImGui editor and the App's editor the same: edits go to the
// App's editor, which may refuse them; changes made by the program replace
// what ImGui holds.
int EditorCallback(ImGuiInputTextCallbackData* d) {
  Editor* e = static_cast<Editor*>(d->UserData);
  std::string cur(d->Buf, static_cast<size_t>(d->BufTextLen));
  if (d->EventFlag == ImGuiInputTextFlags_CallbackEdit) e->Edit(cur);
  if (cur != e->Text()) {
    d->DeleteChars(0, d->BufTextLen);
    d->InsertChars(0, e->Text().data(), e->Text().data() + e->Text().size());
  }
  return 0;
}

}  // namespace

void View::SubmitEditor(const Op& op) {
  Editor* e = op.editor;
  FontSet::Sized f = fonts_->Get(op.font, op.px);
  ImGui::SetCursorScreenPos(Vec(op.rect.min));
  ImGui::PushID(e);
  ImGui::PushFont(f.font);
  // The line of text where the layout put it: the frame is the editor's
  // box, which holds the font's whole glyph box.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (op.rect.Dy() - f.font->FontSize) / 2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, Col(op.color));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, Col(op.hint_color));
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, Col(op.select_color));
  ImGui::SetNextItemWidth(static_cast<float>(op.rect.Dx()));
  if (e->FocusRequested()) {
    e->ClearFocusRequest();
    ImGui::SetKeyboardFocusHere();
    focus_target_ = e;
    focus_frames_ = 0;
  }
  std::string text = e->Text();
  ImGui::InputTextWithHint("##edit", op.text.c_str(), &text,
                           ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackAlways, EditorCallback, e);
  if (ImGui::IsItemActive()) {
    active_editor_ = e;
    if (focus_target_ == e) focus_target_ = nullptr;
  }
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  ImGui::PopID();
}

void View::Submit(const Ops& ops) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, Col(kColorBackground));
  ImGui::Begin("##screen", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A click anywhere takes the focus from a button; an editor takes it by
  // becoming active.
  if (io.MouseClicked[0]) focused_button_ = nullptr;
  active_editor_ = nullptr;
  std::vector<Focusable> focusables;
  Clickable* main_button = nullptr;
  bool focused_drawn = false;
  const Op* clip = nullptr;  // the scrolled part being drawn
  for (const Op& op : ops.ops()) {
    switch (op.kind) {
      case Op::Kind::kFillRRect:
        if (op.rect.Dx() > 0 && op.rect.Dy() > 0) dl->AddRectFilled(Vec(op.rect.min), Vec(op.rect.max), Col(op.color), op.radius);
        break;
      case Op::Kind::kStrokeRRect: {
        // The stroke lies inside the rectangle.
        float h = op.width / 2;
        dl->AddRect(ImVec2(op.rect.min.x + h, op.rect.min.y + h), ImVec2(op.rect.max.x - h, op.rect.max.y - h),
                    Col(op.color), std::max(0.0f, op.radius - h), 0, op.width);
        break;
      }
      case Op::Kind::kFillEllipse:
        FillEllipsePath(dl, op.rect, Col(op.color));
        break;
      case Op::Kind::kText: {
        FontSet::Sized f = fonts_->Get(op.font, op.px);
        dl->AddText(f.font, f.height, Vec(op.rect.min), Col(op.color), op.text.data(), op.text.data() + op.text.size());
        break;
      }
      case Op::Kind::kButton: {
        if (op.rect.Dx() <= 0 || op.rect.Dy() <= 0) break;
        ImGui::SetCursorScreenPos(Vec(op.rect.min));
        ImGui::PushID(op.clickable);
        if (ImGui::InvisibleButton("##button", ImVec2(static_cast<float>(op.rect.Dx()), static_cast<float>(op.rect.Dy())))) {
          op.clickable->Click();
        }
        Color bg = Shade(op.color, ImGui::IsItemHovered(), ImGui::IsItemActive());
        ImGui::PopID();
        dl->AddRectFilled(Vec(op.rect.min), Vec(op.rect.max), Col(bg), op.radius);
        if (op.clickable == focused_button_) {
          focused_drawn = true;
          // The ring lies outside the button, so that it shows on a filled
          // button of the accent colour too.
          const float out = 3, width = 2;
          dl->AddRect(ImVec2(op.rect.min.x - out + width / 2, op.rect.min.y - out + width / 2),
                      ImVec2(op.rect.max.x + out - width / 2, op.rect.max.y + out - width / 2), Col(kFocusRing),
                      op.radius + out - width / 2, 0, width);
        }
        if (op.main) main_button = op.clickable;
        focusables.push_back(Focusable{nullptr, op.clickable, op.rect, clip ? clip->scroll : nullptr,
                                       clip ? clip->rect : Rect{}});
        break;
      }
      case Op::Kind::kEditor:
        SubmitEditor(op);
        focusables.push_back(
            Focusable{op.editor, nullptr, op.rect, clip ? clip->scroll : nullptr, clip ? clip->rect : Rect{}});
        break;
      case Op::Kind::kBeginClip: {
        clip = &op;
        ImGui::PushClipRect(Vec(op.rect.min), Vec(op.rect.max), true);
        // The wheel over the part scrolls it; the layout keeps the offset
        // in range on the next frame.
        const ImVec2 m = io.MousePos;
        if (io.MouseWheel != 0 && m.x >= op.rect.min.x && m.x < op.rect.max.x && m.y >= op.rect.min.y &&
            m.y < op.rect.max.y) {
          op.scroll->offset -= static_cast<int>(std::lround(io.MouseWheel * kWheelStepPx));
        }
        break;
      }
      case Op::Kind::kEndClip:
        if (clip != nullptr) ImGui::PopClipRect();
        clip = nullptr;
        break;
    }
  }
  if (clip != nullptr) ImGui::PopClipRect();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (active_editor_ != nullptr || !focused_drawn) focused_button_ = nullptr;
  focusables_ = std::move(focusables);
  main_button_ = main_button;
  // A focus that has not arrived within a few frames will not: the editor
  // is no longer drawn.
  if (focus_target_ != nullptr && ++focus_frames_ > kMaxSettleFrames) focus_target_ = nullptr;
}

bool View::Key(SDL_Keycode key, bool down, bool shift) {
  const bool enter = key == SDLK_RETURN || key == SDLK_KP_ENTER;
  if (key == SDLK_TAB) {
    if (down) MoveFocus(shift);
    return true;
  }
  if (enter || (key == SDLK_SPACE && focused_button_ != nullptr)) {
    if (!down) return true;
    if (focused_button_ != nullptr) {
      focused_button_->Click();
    } else if (enter && main_button_ != nullptr) {
      main_button_->Click();
    }
    return true;
  }
  return false;
}

void View::MoveFocus(bool back) {
  const int n = static_cast<int>(focusables_.size());
  if (n == 0) return;
  const Editor* editor = focus_target_ != nullptr ? focus_target_ : active_editor_;
  int at = -1;
  for (int i = 0; i < n; ++i) {
    const Focusable& f = focusables_[static_cast<size_t>(i)];
    if ((focused_button_ != nullptr && f.clickable == focused_button_) || (editor != nullptr && f.editor == editor)) at = i;
  }
  int next = at < 0 ? (back ? n - 1 : 0) : (at + (back ? n - 1 : 1)) % n;
  const Focusable& to = focusables_[static_cast<size_t>(next)];
  if (to.editor != nullptr) {
    focused_button_ = nullptr;
    to.editor->Focus();
  } else {
    // ImGui lets go of the editor it was editing.
    if (ImGui::GetActiveID() != 0) ImGui::ClearActiveID();
    focus_target_ = nullptr;
    focused_button_ = to.clickable;
  }
  // A widget out of sight in a scrolled part is scrolled into it.
  if (to.scroll != nullptr) {
    if (to.rect.min.y < to.viewport.min.y) to.scroll->offset -= to.viewport.min.y - to.rect.min.y;
    if (to.rect.max.y > to.viewport.max.y) to.scroll->offset += to.rect.max.y - to.viewport.max.y;
  }
}

void DrawFrame(App& app, View& view, Ops& ops, const Shaper& shaper, Pt size, Metric metric) {
  app.handleEvents();
  ops.Reset();
  Ctx ctx{Constraints::Exact(size), metric, &ops, &shaper};
  app.layoutScreen(ctx);
  view.Submit(ops);
}

// ---- the platform window ----------------------------------------------------------

void PacedPointer::Take(const SDL_Event& e) {
  // ImGui's buttons: left, right, middle.
  auto index = [](uint8_t button) {
    return button == SDL_BUTTON_LEFT ? 0 : button == SDL_BUTTON_RIGHT ? 1 : button == SDL_BUTTON_MIDDLE ? 2 : -1;
  };
  switch (e.type) {
    case SDL_MOUSEMOTION:
      inside_ = true;
      x_ = static_cast<float>(e.motion.x);
      y_ = static_cast<float>(e.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      inside_ = true;
      x_ = static_cast<float>(e.button.x);
      y_ = static_cast<float>(e.button.y);
      int i = index(e.button.button);
      if (i < 0) break;
      down_[i] = e.type == SDL_MOUSEBUTTONDOWN;
      if (down_[i]) pressed_[i] = true;
      break;
    }
    case SDL_WINDOWEVENT:
      // A held button keeps the pointer captured by the window.
      if (e.window.event == SDL_WINDOWEVENT_LEAVE && !down_[0] && !down_[1] && !down_[2]) inside_ = false;
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      mod_ = e.key.keysym.mod;
      break;
    default:
      break;
  }
}

void PacedPointer::Apply(ImGuiIO& io) {
  io.MousePos = inside_ ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
  for (int i = 0; i < 3; ++i) {
    io.MouseDown[i] = down_[i] || pressed_[i];
    pressed_[i] = false;
  }
  io.KeyShift = (mod_ & KMOD_SHIFT) != 0;
  io.KeyCtrl = (mod_ & KMOD_CTRL) != 0;
  io.KeyAlt = (mod_ & KMOD_ALT) != 0;
  io.KeySuper = (mod_ & KMOD_GUI) != 0;
}

Result<std::unique_ptr<SdlWindow>> SdlWindow::Open(App& app) {
  Result<VideoChoice> video = ChooseVideo([](const char* name) { return std::getenv(name); });
  if (!video.ok()) return video.error();
  if (video.value().drivers) SDL_SetHint(SDL_HINT_VIDEODRIVER, video.value().drivers->c_str());
  std::unique_ptr<SdlWindow> w(new SdlWindow(app));
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return Error("cannot open " + video.value().display + ": " + SDL_GetError());
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const int width = static_cast<int>(kWindowWidthDp), height = static_cast<int>(kWindowHeightDp);
  w->window_ = SDL_CreateWindow(std::string(kWindowTitle).c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN);
  if (w->window_ == nullptr) return Error(SDL_GetError());
  SDL_SetWindowMinimumSize(w->window_, width, height);
  SDL_SetWindowMaximumSize(w->window_, width, height);
  w->gl_ = SDL_GL_CreateContext(w->window_);
  if (w->gl_ == nullptr) return Error(SDL_GetError());
  SDL_GL_MakeCurrent(w->window_, w->gl_);
  SDL_GL_SetSwapInterval(0);
  w->redraw_event_ = SDL_RegisterEvents(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsLight();
  w->fonts_ = std::make_unique<FontSet>(io.Fonts);
  w->view_ = std::make_unique<View>(w->fonts_.get());
  if (!ImGui_ImplSDL2_InitForOpenGL(w->window_, w->gl_)) return Error("cannot set up the window's input");
  if (!ImGui_ImplOpenGL3_Init("#version 150")) return Error("cannot set up OpenGL 3");
  return w;
}

SdlWindow::~SdlWindow() {
  if (ImGui::GetCurrentContext() != nullptr) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
  if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  SDL_Quit();
}

void SdlWindow::Invalidate() {
  if (redraw_pending_.exchange(true)) return;
  SDL_Event e{};
  e.type = redraw_event_;
  SDL_PushEvent(&e);
}

void SdlWindow::Push(const SDL_Event& e) { pacer_.Push(e); }

bool SdlWindow::Settled() const { return !app_.HasPendingInput() && !view_->FocusPending(); }

uint64_t DrawDigest(const ImDrawData& d) {
  // FNV-1a, eight bytes a step, over the vertices, indices and commands of
  // every list.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, b + i, 8);
      h = (h ^ w) * 1099511628211ULL;
    }
    for (; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  mix(&d.DisplaySize, sizeof d.DisplaySize);
  for (int i = 0; i < d.CmdListsCount; ++i) {
    const ImDrawList* l = d.CmdLists[i];
    mix(l->VtxBuffer.Data, static_cast<size_t>(l->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(l->IdxBuffer.Data, static_cast<size_t>(l->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : l->CmdBuffer) {
      mix(&c.ClipRect, sizeof c.ClipRect);
      mix(&c.TextureId, sizeof c.TextureId);
      mix(&c.VtxOffset, sizeof c.VtxOffset);
      mix(&c.IdxOffset, sizeof c.IdxOffset);
      mix(&c.ElemCount, sizeof c.ElemCount);
    }
  }
  return h;
}

void SdlWindow::Frame() {
  if (fonts_->BakeMissing() && frames_ > 0) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    stale_ = true;  // the same draw lists, other glyphs
  }
  int w = 0, h = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GL_GetDrawableSize(window_, &dw, &dh);
  // Layout in window units; the back-end scales to the drawable.
  metric_ = Metric{1, 1};
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  pointer_.Apply(ImGui::GetIO());
  ImGui::NewFrame();
  DrawFrame(app_, *view_, ops_, *fonts_, Pt{w, h}, metric_);
  ImGui::Render();
  ++frames_;
  // Software OpenGL (and a remote display) spends far more on drawing and
  // swapping a picture than on laying it out: a picture that is already on
  // the screen is not drawn again.
  const uint64_t digest = DrawDigest(*ImGui::GetDrawData());
  if (!capture_ && !stale_ && digest == shown_) return;
  glViewport(0, 0, dw, dh);
  glClearColor(1, 1, 1, 1);
  glClear(kGlColorBufferBit);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (capture_) captured_ = ReadBackBuffer(&captured_w_, &captured_h_);
  SDL_GL_SwapWindow(window_);
  shown_ = digest;
  stale_ = false;
  ++presented_;
}

void SdlWindow::Feed(const SDL_Event& ev) {
  pointer_.Take(ev);
  if (ev.type == SDL_KEYDOWN || ev.type == SDL_KEYUP) {
    if (view_->Key(ev.key.keysym.sym, ev.type == SDL_KEYDOWN, (ev.key.keysym.mod & KMOD_SHIFT) != 0)) return;
  }
  ImGui_ImplSDL2_ProcessEvent(&ev);
}

bool SdlWindow::Pump(int wait_ms) {
  SDL_Event e;
  bool closed = false;
  auto take = [&](const SDL_Event& ev) {
    if (ev.type == SDL_QUIT ||
        (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
      closed = true;
    } else if (ev.type == redraw_event_) {
      redraw_pending_.store(false);
    } else {
      // Whatever the screen showed may be gone: uncovered, shown again.
      if (ev.type == SDL_WINDOWEVENT &&
          (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SHOWN ||
           ev.window.event == SDL_WINDOWEVENT_RESTORED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
        stale_ = true;
      }
      pacer_.Push(ev);
    }
  };
  if (pacer_.Empty() && (wait_ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, wait_ms)) == 1) take(e);
  while (SDL_PollEvent(&e) == 1) take(e);
  if (closed) return false;
  // Two frames at least after input, so hover and focus states show (one
  // for a redraw asked for by a task, or the caret's blink); more while
  // input waits or the window settles.
  const int least = pacer_.Empty() ? 1 : 2;
  for (int drawn = 1;; ++drawn) {
    bool settled = Settled();
    settle_frames_ = settled ? 0 : settle_frames_ + 1;
    pacer_.FeedFrame(settled || settle_frames_ > kMaxSettleFrames,
                     [](const SDL_Event& ev) {
                       return ev.type == SDL_KEYDOWN || ev.type == SDL_KEYUP || ev.type == SDL_TEXTINPUT ||
                              ev.type == SDL_MOUSEBUTTONDOWN || ev.type == SDL_MOUSEBUTTONUP;
                     },
                     [this](const SDL_Event& ev) { Feed(ev); });
    Frame();
    if (drawn >= least && pacer_.Empty() && (Settled() || settle_frames_ > kMaxSettleFrames)) break;
    while (SDL_PollEvent(&e) == 1) take(e);
    if (closed) return false;
  }
  return true;
}

int SdlWindow::IdleWaitMs() const {
  // (ImGui keeps the state of the last editor it edited, under ID 0 when
  // none has been yet: the active ID says whether one is being edited.)
  const ImGuiID active = ImGui::GetActiveID();
  const ImGuiInputTextState* state = active == 0 ? nullptr : ImGui::GetInputTextState(active);
  if (state == nullptr || !ImGui::GetIO().ConfigInputTextCursorBlink) return -1;
  // ImGui shows the caret while its timer is at most 0 (just after typing)
  // and then for the first 0.8 s of every 1.2 s.
  const float t = state->CursorAnim;
  float next = 0;
  if (t <= 0) {
    next = 0.8f - t;
  } else {
    const float phase = std::fmod(t, 1.2f);
    next = phase <= 0.8f ? 0.8f - phase : 1.2f - phase;
  }
  // A little past the turn, so that the frame sees it.
  return static_cast<int>(std::ceil(next * 1000)) + 15;
}

bool SdlWindow::Step(std::optional<uint64_t> deadline_ms) {
  int wait = IdleWaitMs();
  if (deadline_ms) {
    const uint64_t now = SDL_GetTicks64();
    const int left = now >= *deadline_ms ? 0 : static_cast<int>(std::min<uint64_t>(*deadline_ms - now, INT32_MAX));
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return Pump(wait);
}

std::vector<uint8_t> SdlWindow::Capture(int* width, int* height) {
  capture_ = true;
  Frame();
  capture_ = false;
  *width = captured_w_;
  *height = captured_h_;
  return std::move(captured_);
}

std::vector<uint8_t> SdlWindow::ReadBackBuffer(int* width, int* height) const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  glPixelStorei(kGlPackAlignment, 1);
  glReadPixels(0, 0, w, h, kGlRgba, kGlUnsignedByte, px.data());
  // OpenGL's rows start at the bottom.
  std::vector<uint8_t> out(px.size());
  const size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    std::copy_n(px.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(h - 1 - y) * row), row,
                out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * row));
  }
  *width = w;
  *height = h;
  return out;
}

void Run(App& app) {
  Result<std::unique_ptr<SdlWindow>> w = SdlWindow::Open(app);
  if (!w.ok()) {
    // As for a window that the platform closes with an error: said, and
    // the end of the program.
    std::fprintf(stderr, "error: %s\n", w.error().message().c_str());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app.Start(w.value().get());
  for (;;) {
    if (!w.value()->Step()) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
}

}  // namespace qovi::gui
