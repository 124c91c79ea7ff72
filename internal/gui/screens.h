// The visual vocabulary of the window's screens (colours, text sizes,
// spacing, the header, the footer and three drawing primitives) and the
// texts the status screens derive from a status. Constants and pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/instant.h"
#include "internal/gui/layout.h"
#include "internal/ipc/messages.h"

namespace qovi::gui {

inline constexpr Color kColorAccent = Rgb(0x2DB200);
inline constexpr Color kColorText = Rgb(0x2B2B2D);
inline constexpr Color kColorSecondary = Rgb(0x76777B);
inline constexpr Color kColorMuted = Rgb(0x9A9B9F);
inline constexpr Color kColorSurface = Rgb(0xF6F7F6);
inline constexpr Color kColorBackground = Rgb(0xFFFFFF);
inline constexpr Color kColorError = Rgb(0xC0392B);
inline constexpr Color kColorBorder = Rgb(0xE3E3E5);
// The "Disconnect" button's background, the "About" button's, and the text
// on filled buttons (the theme's contrast foreground).
inline constexpr Color kColorDisconnectBg = Rgb(0xFDF2F1);
inline constexpr Color kColorTransparent = Color{0, 0, 0, 0};
inline constexpr Color kColorOnAccent = Rgb(0xFFFFFF);

// Window size in dp (fixed) and the screen inset.
inline constexpr float kWindowWidthDp = 340;
inline constexpr float kWindowHeightDp = 520;
inline constexpr float kScreenInsetDp = 20;
inline constexpr std::string_view kWindowTitle = "Qovi Agent";
// The least space between an information row's label and its value.
inline constexpr float kInfoGapDp = 12;
// The base text size of the theme and of editors.
inline constexpr float kBaseTextSp = 16;

// The operating system as the screens name it.
inline constexpr std::string_view kOSText = "macOS (amd64)";

// The register screen's texts.
inline constexpr std::string_view kRegisterTitle = "Connect this device";
inline constexpr std::string_view kRegisterIntro =
    "Register Qovi with your Harlox workspace to begin collecting asset & security data.";
inline constexpr std::string_view kConsentNote =
    "Connecting sends this computer's performance metrics, inventory, security events and server logs to your "
    "organization's Harlox space. Command lines and web addresses can contain personal data.";
inline constexpr std::string_view kNotInstalledText =
    "The Qovi service collects telemetry in the background with administrator rights. It is not running on this "
    "computer.";
inline constexpr std::string_view kInstalledNotRunningText =
    "The Qovi service is installed but not running. Turn on Qovi Agent in System Settings > General > Login Items & "
    "Extensions, under Allow in the Background.";

// The delivery text of the connected screen: "delivered HH:MM", "delivered
// just now" (under 60 s ago, or in the future), "waiting to deliver" or
// "starting".
std::string deliveredText(const ipc::StatusResponse& s, const base::Instant& now);
// The "Last sync" value: "never", "just now" or "HH:MM:SS".
std::string lastSyncText(const base::Instant& last_sync, const base::Instant& now);
// "Registered 5 Mar 2026", in the instant's own zone.
std::string registeredText(const base::Instant& at);
// An ID of more than 11 characters as its first 8 bytes, "…" and its last 4.
std::string truncateID(std::string_view id);

// A filled circle of the diameter (pixels) at the origin; the caller
// reserves the space.
void drawCircle(Ctx& ctx, Color c, int diameter_px);
// The widget on a rounded background exactly its size.
Dims drawBgBox(Ctx& ctx, Color c, const Widget& w, float radius_dp);
// A card: the widget inside a 14 dp inset on a colorSurface box with 11 dp
// corners.
Dims drawCard(Ctx& ctx, const Widget& w);
// The widget inside a rounded border along its edges.
Dims drawBorder(Ctx& ctx, Color c, float radius_dp, float width_dp, const Widget& w);

// A label in the given size and colour (regular weight unless given).
Widget Text(std::string text, float sp, Color c, Font font = {}, TextAlign align = TextAlign::kStart);

}  // namespace qovi::gui
