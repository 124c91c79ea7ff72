// The header, the footer, the drawing primitives and the derived texts
// shared by the screens.
#include <fmt/format.h>

#include <utility>

#include "internal/config/build.h"
#include "internal/gui/app.h"
#include "internal/gui/screens.h"

namespace qovi::gui {

namespace {
// Nanoseconds in one minute: the line between "just now" and a clock time in the two texts below.
constexpr int64_t kMinuteNanos = 60LL * 1000 * 1000 * 1000;
// Indexed by the civil month minus one, so month 1 gives "Jan".
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// A delivery time wins over an error, and an error over "starting". For example, a delivery 90
// seconds ago at 14:05 reads "delivered 14:05"; one 30 seconds ago reads "delivered just now".
std::string deliveredText(const ipc::StatusResponse& s, const base::Instant& now) {
  if (!s.last_delivered.IsZero()) {
    if (now.NanosSince(s.last_delivered) >= kMinuteNanos) {
      base::Instant::Civil c = s.last_delivered.ToCivil();
      return fmt::format("delivered {:02d}:{:02d}", c.hour, c.minute);
    }
    return "delivered just now";
  }
  // The error is looked at only while nothing has been delivered yet.
  if (!s.last_error.empty()) return "waiting to deliver";
  return "starting";
}

// Unlike the delivery text, this one shows seconds, e.g. "14:05:09" once a minute has passed.
std::string lastSyncText(const base::Instant& last_sync, const base::Instant& now) {
  if (last_sync.IsZero()) return "never";
  if (now.NanosSince(last_sync) < kMinuteNanos) return "just now";
  base::Instant::Civil c = last_sync.ToCivil();
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

std::string registeredText(const base::Instant& at) {
  base::Instant::Civil c = at.ToCivil();
  // The day is printed without padding and the year with four digits, so month 1 and day 3 give
  // "Registered 3 Jan" followed by the year.
  return fmt::format("Registered {} {} {:04d}", c.day, kMonths[(c.month - 1) % 12], c.year);
}

// IDs of up to 11 characters pass unchanged. Longer ones keep their first 8 and last 4, as
// `substr` cuts them, around an ellipsis: "abcdefghijklmnop" becomes "abcdefgh…mnop".
std::string truncateID(std::string_view id) {
  if (RuneCount(id) <= 11) return std::string(id);
  return std::string(id.substr(0, 8)) + "\u2026" + std::string(id.substr(id.size() - 4));
}

// The circle fills a square box whose side is the diameter in pixels, anchored at the origin.
void drawCircle(Ctx& ctx, Color c, int diameter_px) {
  FillEllipse(ctx, Rect{Pt{}, Pt{diameter_px, diameter_px}}, c);
}

// The expanded child paints a rounded rectangle over whatever minimum size the stack gives it; `w`
// is drawn on top.
Dims drawBgBox(Ctx& ctx, Color c, const Widget& w, float radius_dp) {
  return Stack(ctx, {
                        Expanded([&](Ctx& g) {
                          FillRRect(g, Rect{Pt{}, g.cs.min}, static_cast<float>(g.Dp(radius_dp)), c);
                          return Dims{g.cs.min, g.cs.min.y};
                        }),
                        Stacked(w),
                    });
}

// A card has a 14 dp inset inside an 11 dp rounded surface background.
Dims drawCard(Ctx& ctx, const Widget& w) {
  return drawBgBox(ctx, kColorSurface, [&](Ctx& g) { return Inset::Uniform(14).Layout(g, w); }, 11);
}

// `w` is laid out first so the stroke can use its measured size. The radius goes through `Dp`, and
// the width is scaled by `px_per_dp`.
Dims drawBorder(Ctx& ctx, Color c, float radius_dp, float width_dp, const Widget& w) {
  Dims d = w(ctx);
  StrokeRRect(ctx, Rect{Pt{}, d.size}, static_cast<float>(ctx.Dp(radius_dp)), ctx.metric.px_per_dp * width_dp, c);
  return d;
}

// The text is moved into the closure so the widget does not depend on the caller's string.
Widget Text(std::string text, float sp, Color c, Font font, TextAlign align) {
  return [text = std::move(text), sp, c, font, align](Ctx& ctx) { return Label{sp, c, font, align}.Layout(ctx, text); };
}

Dims App::layoutHeader(Ctx& ctx) {
  const Font bold{Typeface::kDefault, Weight::kBold};
  // The flexed filler takes the spare width, pushing the platform label to the right edge.
  return Flex{Axis::kHorizontal, Alignment::kMiddle}.Layout(
      ctx, {
               Rigid(Text("Qovi", 16, kColorText, bold)),
               Rigid(HSpace(4)),
               Rigid([](Ctx& g) {
                 // The returned size equals the drawn diameter, so the dot takes exactly its own
                 // room.
                 int d = g.Dp(5);
                 drawCircle(g, kColorAccent, d);
                 return Dims{Pt{d, d}, d};
               }),
               Rigid(HSpace(8)),
               Rigid([&](Ctx& g) {
                 return drawBgBox(
                     g, kColorSurface,
                     [&](Ctx& g2) { return Inset{2, 6, 2, 6}.Layout(g2, Text("AGENT", 10, kColorSecondary, bold)); },
                     5);
               }),
               Flexed(1, Fill),
               Rigid(Text("macOS", 12, kColorMuted)),
           });
}

Dims App::layoutFooter(Ctx& ctx) {
  return Label{12, kColorMuted, Font{}, TextAlign::kMiddle}.Layout(ctx, "v" + config::Version());
}

Dims App::layoutWithFooter(Ctx& ctx, const std::vector<FlexChild>& rows) {
  // The footer keeps its place at the bottom; a column too tall for the
  // rest of the screen (long names wrap onto several lines) scrolls above it.
  return Flex{Axis::kVertical}.Layout(
      ctx, {
               Flexed(1,
                      [&](Ctx& g) {
                        // `scroll_` is a member, so the scroll position survives from frame to
                        // frame.
                        return Scrolled(g, &scroll_, kColorBorder,
                                        [&](Ctx& g2) { return Flex{Axis::kVertical}.Layout(g2, rows); });
                      }),
               Rigid([this](Ctx& g) { return layoutFooter(g); }),
           });
}

Dims App::layoutScreen(Ctx& ctx) {
  // A value outside the five screens draws nothing at all.
  if (static_cast<int>(current_) < static_cast<int>(Screen::kRegister) ||
      static_cast<int>(current_) > static_cast<int>(Screen::kAbout)) {
    return Dims{};
  }
  return Inset::Uniform(kScreenInsetDp).Layout(ctx, [this](Ctx& g) -> Dims {
    switch (current_) {
      case Screen::kRegister:
        return layoutRegister(g);
      case Screen::kNoService:
        return layoutNoService(g);
      case Screen::kRegistering:
        return layoutRegistering(g);
      case Screen::kConnected:
        return layoutConnected(g);
      case Screen::kAbout:
        return layoutAbout(g);
    }
    // Reached only by a value inside the range that the switch does not name.
    return Dims{};
  });
}

}  // namespace qovi::gui
