// How stamping encodes a document around its "event.id": the id is taken
// from the document's own encoding, so the encoder notes where the id goes
// and stamping splices it into those bytes instead of encoding twice. Part
// of the document library; only stamping (pipeline.cpp) includes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::telemetry {

// Where a member would go in an encoding: the offset (from the start of
// what was appended) and whether other members come before and after it.
struct MemberSlot {
  size_t offset = 0;
  bool after_member = false;   // a member precedes the place
  bool before_member = false;  // a member follows it
};

// EncodeCompact, noting in *slot where "event.id" would be encoded if it
// were stored: set only when the document holds a map at "event" without
// "id", so that stamping can add the id to the bytes without encoding the
// document again.
Status EncodeCompactNotingEventID(const Doc& doc, std::string* out, std::optional<MemberSlot>* slot);


}  // namespace qovi::telemetry
