// The register screen (organisation ID, four PIN boxes, consent note,
// "Connect device") and the registering screen with its four step rows.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "internal/config/build.h"
#include "internal/gui/app.h"
#include "internal/gui/screens.h"
#include "internal/registration/display_name.h"

namespace qovi::gui {

namespace {

const Font kMedium{Typeface::kDefault, Weight::kMedium};
const Font kBold{Typeface::kDefault, Weight::kBold};

// The step rows' marks: finished, current, pending.
constexpr std::array<std::string_view, 3> kMarks = {"  \u2713  ", "  \u27f3  ", "  \u25cb  "};

// A step row's mark, centred in the width of the widest of the three, so
// that every row's label starts at the same place whatever its state.
Dims StepMark(Ctx& ctx, const std::string& mark, Color c) {
  int width = 0;
  // The three marks are measured at 14 sp with the context's own shaper on every call, so a shaper
  // that draws one mark narrower still yields a single column width.
  for (std::string_view m : kMarks) width = std::max(width, static_cast<int>(std::ceil(ctx.shaper->Width(Font{}, ctx.Sp(14), m))));
  // A minimum width equal to the widest mark forces the box to that width while keeping the
  // parent's maximum; the mark is centred inside it.
  return LayoutWith(ctx, Constraints{Pt{width, 0}, ctx.cs.max}, Text(mark, 14, c, Font{}, TextAlign::kMiddle));
}

// The desktop program's own labels of the four enrolment steps.
std::array<std::string, 4> StepLabels() {
  // The index of each label is its step number, compared against regStep() when the rows are
  // built.
  return {"Reached " + config::ServiceDisplayName(), "PIN verified", "Issuing device identity", "Starting collectors"};
}

}  // namespace

Dims App::layoutRegister(Ctx& ctx) {
  // Read once, so the emptiness test and the error row agree within this frame.
  const std::string err = errMsg();
  // Every row is rigid and takes its natural height; layoutWithFooter places the column above the
  // footer.
  std::vector<FlexChild> rows = {
      Rigid([this](Ctx& g) { return layoutHeader(g); }),
      Rigid(VSpace(16)),
      Rigid(Text(std::string(kRegisterTitle), 20, kColorText, kBold)),
      Rigid(VSpace(4)),
      Rigid(Text(std::string(kRegisterIntro), 14, kColorSecondary)),
      Rigid(VSpace(16)),
      Rigid(Text("Organization ID", 12, kColorSecondary, kMedium)),
      Rigid(VSpace(4)),
      Rigid([this](Ctx& g) {
        // The editor is a member, so its text and selection persist across frames; the lambda
        // captures only this.
        return EditorBox(g, &org_editor_,
                         EditorStyle{16, kColorText, Font{Typeface::kMono, Weight::kRegular}, "your-org-id",
                                     WithAlpha(kColorText, 187), WithAlpha(kColorAccent, 96)});
      }),
      Rigid(VSpace(16)),
      Rigid(Text("PIN code", 12, kColorSecondary, kMedium)),
      Rigid(VSpace(6)),
      Rigid([this](Ctx& g) { return layoutPinBoxes(g); }),
      Rigid(VSpace(20)),
      Rigid([this](Ctx& g) {
        ButtonStyle style{kColorAccent, kColorOnAccent, 11};
        style.main = true;  // Return in the form connects
        return Button(g, &connect_btn_, "Connect device", style);
      }),
      Rigid(VSpace(10)),
      Rigid(Text(std::string(kConsentNote), 12, kColorMuted)),
  };
  // The error rows appear only while there is a message, 8 dp under the consent note.
  if (!err.empty()) {
    rows.push_back(Rigid(VSpace(8)));
    rows.push_back(Rigid(Text(err, 12, kColorError, Font{}, TextAlign::kMiddle)));
  }
  return layoutWithFooter(ctx, rows);
}

Dims App::layoutPinBoxes(Ctx& ctx) {
  std::vector<FlexChild> boxes;
  for (size_t i = 0; i < pin_editors_.size(); ++i) {
    // Gaps go only between boxes: n editors get n − 1 gaps of 6 dp, and the boxes share what is
    // left equally, 300 − 18 = 282 px for four.
    if (i > 0) boxes.push_back(Rigid(HSpace(6)));
    boxes.push_back(Flexed(1, [this, i](Ctx& g) { return pinBox(g, i); }));
  }
  return Flex{Axis::kHorizontal}.Layout(ctx, boxes);
}

Dims App::pinBox(Ctx& ctx, size_t i) {
  Editor* e = &pin_editors_[i];
  // The border turns accent as soon as the box holds any character.
  Color border = e->Len() > 0 ? kColorAccent : kColorBorder;
  // A 9 dp corner, 1.5 dp border, then an 8 dp inset between the border and the digit editor,
  // which has an empty hint.
  return drawBorder(ctx, border, 9, 1.5f, [e](Ctx& g) {
    return Inset::Uniform(8).Layout(g, [e](Ctx& g2) {
      return EditorBox(g2, e,
                       EditorStyle{18, kColorText, Font{Typeface::kMono, Weight::kMedium}, "",
                                   WithAlpha(kColorText, 187), WithAlpha(kColorAccent, 96)});
    });
  });
}

Dims App::layoutRegistering(Ctx& ctx) {
  // step counts finished steps: rows below it are done, the row equal to it is current and rows
  // above are pending, so 4 marks all four done.
  const int step = regStep();
  const std::array<std::string, 4> labels = StepLabels();
  std::vector<FlexChild> rows = {
      Rigid([this](Ctx& g) { return layoutHeader(g); }),
      Rigid(VSpace(30)),
      Rigid(Text("Registering this device", 20, kColorText, kBold, TextAlign::kMiddle)),
      Rigid(VSpace(4)),
      Rigid(Text(registration::OrgDisplayName(reg_org_id_) + " \u00b7 " + reg_org_id_, 14, kColorMuted, Font{},
                 TextAlign::kMiddle)),
      Rigid(VSpace(24)),
  };
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    std::string icon;
    Color icon_color, label_color;
    std::string label = labels[static_cast<size_t>(i)];
    Font font;
    if (i < step) {
      icon = std::string(kMarks[0]);
      icon_color = kColorAccent;
      label_color = kColorText;
    } else if (i == step) {
      icon = std::string(kMarks[1]);
      icon_color = kColorAccent;
      // Only the current row gets the trailing ellipsis and the medium weight.
      label += "\u2026";
      label_color = kColorText;
      font = kMedium;
    } else {
      icon = std::string(kMarks[2]);
      icon_color = kColorBorder;
      label_color = kColorMuted;
    }
    // Captures copies because the lambda runs during the Layout call at the end, after this
    // iteration's locals are gone.
    rows.push_back(Rigid([icon, icon_color, label, label_color, font](Ctx& g) {
      return Flex{Axis::kHorizontal, Alignment::kMiddle}.Layout(
          g, {Rigid([&](Ctx& g2) { return StepMark(g2, icon, icon_color); }), Rigid(Text(label, 14, label_color, font))});
    }));
    rows.push_back(Rigid(VSpace(14)));
  }
  // The flexed Fill takes the leftover height, pushing the note to the bottom of the column.
  rows.push_back(Flexed(1, Fill));
  rows.push_back(Rigid(Text("Usually takes a few seconds", 12, kColorMuted, Font{}, TextAlign::kMiddle)));
  // There is no footer here; the column is laid out directly over the whole area.
  return Flex{Axis::kVertical}.Layout(ctx, rows);
}

}  // namespace qovi::gui
