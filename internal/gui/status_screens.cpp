// The connected, about and no-service screens, with their information
// rows and the notice line.
#include <fmt/format.h>

#include <string>

#include "internal/cli/cli.h"
#include "internal/config/build.h"
#include "internal/gui/app.h"
#include "internal/gui/screens.h"

namespace qovi::gui {

namespace {
const Font kMedium{Typeface::kDefault, Weight::kMedium};
const Font kBold{Typeface::kDefault, Weight::kBold};
}  // namespace

// Lays out one information row with the label on the left, a gap of kInfoGapDp, a flexed filler
// and the value aligned to the end, then 8 dp of space below. The row lambda captures l and v by
// reference, and they stay alive because Layout runs before infoRow returns.
Dims App::infoRow(Ctx& ctx, std::string_view label, std::string_view value) {
  std::string l(label), v(value);
  // A value too long for its line wraps within what the label leaves, at a
  // distance from it, its lines at the right edge.
  return Flex{Axis::kVertical}.Layout(ctx, {
                                               Rigid([&](Ctx& g) {
                                                 return Flex{Axis::kHorizontal}.Layout(
                                                     g, {Rigid(Text(l, 14, kColorSecondary)), Rigid(HSpace(kInfoGapDp)),
                                                         Flexed(1, Fill),
                                                         Rigid(Text(v, 14, kColorText, kMedium, TextAlign::kEnd))});
                                               }),
                                               Rigid(VSpace(8)),
                                           });
}

// A busy message takes precedence and is drawn in the secondary colour. Only when no task is
// running does the last error show, in the error colour. With both set, for example busy
// "Pausing…" and a failed earlier action, only "Pausing…" appears.
Dims App::layoutNotice(Ctx& ctx, const std::string& busy) {
  std::string text = busy;
  Color color = kColorSecondary;
  if (text.empty()) {
    text = errMsg();
    color = kColorError;
  }
  // With nothing to say, the notice takes no room at all, not even its 8 dp of spacing.
  if (text.empty()) return Dims{};
  return Flex{Axis::kVertical}.Layout(
      ctx, {Rigid(VSpace(8)), Rigid(Text(text, 12, color, Font{}, TextAlign::kMiddle))});
}

// Takes one snapshot so every row reads the same status and busy text. The row closures capture
// snap, s and now by reference, so they must stay locals of this call until layoutWithFooter
// returns.
Dims App::layoutConnected(Ctx& ctx) {
  const Snapshot snap = snapshot();
  const ipc::StatusResponse& s = snap.status;
  const base::Instant now = deps_.clock->Now();
  // The dot and the "Paused"/"Connected" label share this colour, so a paused agent shows both in
  // the secondary colour.
  const Color dot = s.paused ? kColorSecondary : kColorAccent;
  std::vector<FlexChild> rows = {
      Rigid([&](Ctx& g) {
        return Flex{Axis::kHorizontal, Alignment::kMiddle}.Layout(
            g, {
                   Rigid([&](Ctx& g2) {
                     // The dot is 8 dp in pixels, and the child reports a d-by-d box so the middle
                     // alignment centres it against the text.
                     int d = g2.Dp(8);
                     drawCircle(g2, dot, d);
                     return Dims{Pt{d, d}, d};
                   }),
                   Rigid(HSpace(6)),
                   Rigid(Text(s.paused ? "Paused" : "Connected", 14, dot, kBold)),
                   Flexed(1, Fill),
                   Rigid([this](Ctx& g2) {
                     return Button(g2, &about_btn_, "About", ButtonStyle{kColorTransparent, kColorSecondary, 4});
                   }),
               });
      }),
      Rigid(VSpace(16)),
      Rigid(Text(s.org_name, 20, kColorText, kBold)),
      Rigid(Text(s.org_id, 12, kColorMuted, Font{Typeface::kMono, Weight::kRegular})),
      Rigid(VSpace(16)),
      Rigid([&](Ctx& g) {
        return drawCard(g, [&](Ctx& g2) {
          return Flex{Axis::kHorizontal}.Layout(g2, {Rigid(Text("Collecting telemetry", 14, kColorText, kBold)),
                                                     Flexed(1, Fill),
                                                     Rigid(Text(deliveredText(s, now), 12, kColorMuted))});
        });
      }),
      Rigid(VSpace(12)),
      Rigid([&](Ctx& g) { return infoRow(g, "Device", s.device_name); }),
      Rigid([&](Ctx& g) { return infoRow(g, "OS", kOSText); }),
      Rigid([&](Ctx& g) { return infoRow(g, "Last sync", lastSyncText(s.last_sync, now)); }),
      Rigid(VSpace(16)),
      Rigid([&](Ctx& g) {
        // The same pause_btn_ serves both actions, and only its label follows s.paused.
        return Button(g, &pause_btn_, s.paused ? "Resume collection" : "Pause collection",
                      ButtonStyle{kColorSurface, kColorText, 10});
      }),
      Rigid(VSpace(8)),
      Rigid([this](Ctx& g) {
        return Button(g, &disconn_btn_, "Disconnect", ButtonStyle{kColorDisconnectBg, kColorError, 10});
      }),
  };
  // The update button is added only when cli::ServiceOutdated judges the running service's version
  // outdated. It shares install_btn_ with the no-service screen's install/restart button.
  if (cli::ServiceOutdated(s.version)) {
    rows.push_back(Rigid(VSpace(8)));
    rows.push_back(Rigid([this](Ctx& g) {
      return Button(g, &install_btn_, "Update service to " + config::Version(),
                    ButtonStyle{kColorAccent, kColorOnAccent, 10});
    }));
  }
  // The notice always comes last, below the optional update button. It is given snap.busy so it
  // agrees with the snapshot the rest of the screen was drawn from.
  rows.push_back(Rigid([&](Ctx& g) { return layoutNotice(g, snap.busy); }));
  return layoutWithFooter(ctx, rows);
}

Dims App::layoutAbout(Ctx& ctx) {
  // The status is copied into a local, which the card and row closures reference until layout
  // ends.
  const ipc::StatusResponse s = snapshot().status;
  return layoutWithFooter(
      ctx, {
               Rigid(Text(s.org_name, 20, kColorText, kBold, TextAlign::kMiddle)),
               Rigid(Text(registeredText(s.registered_at), 12, kColorMuted, Font{}, TextAlign::kMiddle)),
               Rigid(VSpace(16)),
               Rigid([&](Ctx& g) {
                 return drawCard(g, [&](Ctx& g2) {
                   return Flex{Axis::kVertical}.Layout(
                       g2, {Rigid(Text("ORGANIZATION ID", 12, kColorMuted)),
                            Rigid(Text(s.org_id, 16, kColorText, Font{Typeface::kMono, Weight::kMedium}))});
                 });
               }),
               Rigid(VSpace(12)),
               Rigid([&](Ctx& g) { return infoRow(g, "Device ID", truncateID(s.device_id)); }),
               Rigid([&](Ctx& g) { return infoRow(g, "Agent", fmt::format("Qovi {} \u00b7 {}", s.version, kOSText)); }),
               Rigid(VSpace(20)),
               Rigid([this](Ctx& g) { return Button(g, &back_btn_, "Back", ButtonStyle{kColorAccent, kColorOnAccent, 11}); }),
           });
}

// installed() picks both the body text and the button label. An installed service offers "Restart
// service" with the installed-not-running text, otherwise "Install service" with the not-installed
// text.
Dims App::layoutNoService(Ctx& ctx) {
  // Busy is read once here, and the notice below shows it in place of any error while a task runs.
  const std::string busy = snapshot().busy;
  const bool inst = installed();
  std::string body(inst ? kInstalledNotRunningText : kNotInstalledText);
  std::string label = inst ? "Restart service" : "Install service";
  return layoutWithFooter(
      ctx, {
               Rigid([this](Ctx& g) { return layoutHeader(g); }),
               Rigid(VSpace(30)),
               Rigid(Text("Service not running", 20, kColorText, kBold)),
               Rigid(VSpace(6)),
               Rigid(Text(body, 14, kColorSecondary)),
               Rigid(VSpace(20)),
               Rigid([&](Ctx& g) { return Button(g, &install_btn_, label, ButtonStyle{kColorAccent, kColorOnAccent, 11}); }),
               Rigid([&](Ctx& g) { return layoutNotice(g, busy); }),
           });
}

}  // namespace qovi::gui
