// The time forms of the log formats, as layouts of the base layout reader.
// A form without a zone reads in the computer's local zone unless its name
// says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/instant.h"
#include "internal/base/time_layout.h"

namespace qovi::applogs::logtime {

using F = base::LayoutField;
using C = base::LayoutChunk;

// "2006-01-02 15:04:05" (MySQL's older error log, W3C in UTC).
inline constexpr C kDateTime[] = {{F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"},
                                  {F::kZeroDay},  {F::kLiteral, " "}, {F::kHour},      {F::kLiteral, ":"},
                                  {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}};
// "2006-01-02T15:04:05".
inline constexpr C kDateTTime[] = {{F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"},
                                   {F::kZeroDay},  {F::kLiteral, "T"}, {F::kHour},      {F::kLiteral, ":"},
                                   {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}};
// "2006-01-02 15:04:05.000" and "2006-01-02T15:04:05.000" (a comma as well).
inline constexpr C kDateTimeMillis[] = {
    {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth},  {F::kLiteral, "-"}, {F::kZeroDay},
    {F::kLiteral, " "}, {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kFraction, ".000"}};
inline constexpr C kDateTTimeMillis[] = {
    {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth},  {F::kLiteral, "-"}, {F::kZeroDay},
    {F::kLiteral, "T"}, {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kFraction, ".000"}};
// "20060102 15:04:05" (MariaDB audit).
inline constexpr C kCompactDateTime[] = {{F::kLongYear}, {F::kZeroMonth}, {F::kZeroDay},   {F::kLiteral, " "},
                                         {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
                                         {F::kZeroSecond}};
// "060102 15:04:05" (MySQL general log).
inline constexpr C kShortDateTime[] = {{F::kYear},       {F::kZeroMonth},   {F::kZeroDay},   {F::kLiteral, " "},
                                       {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
                                       {F::kZeroSecond}};
// "2006-01-02 15:04:05.000 MST", "2006-01-02 15:04:05 MST", and with "-07"
// (PostgreSQL).
inline constexpr C kPGMillisZone[] = {
    {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth},  {F::kLiteral, "-"}, {F::kZeroDay},
    {F::kLiteral, " "}, {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kFraction, ".000"},  {F::kLiteral, " "}, {F::kZone}};
inline constexpr C kPGZone[] = {{F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"},
                                {F::kZeroDay},  {F::kLiteral, " "}, {F::kHour},      {F::kLiteral, ":"},
                                {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}, {F::kLiteral, " "},
                                {F::kZone}};
inline constexpr C kPGMillisOffset[] = {
    {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth},  {F::kLiteral, "-"}, {F::kZeroDay},
    {F::kLiteral, " "}, {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kFraction, ".000"},  {F::kLiteral, " "}, {F::kNumShortZone}};
inline constexpr C kPGOffset[] = {{F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"},
                                  {F::kZeroDay},  {F::kLiteral, " "}, {F::kHour},      {F::kLiteral, ":"},
                                  {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}, {F::kLiteral, " "},
                                  {F::kNumShortZone}};
// "2 Jan 2006 15:04:05.000" (Redis).
inline constexpr C kRedis[] = {{F::kDay},        {F::kLiteral, " "}, {F::kMonth},      {F::kLiteral, " "},
                               {F::kLongYear},   {F::kLiteral, " "}, {F::kHour},       {F::kLiteral, ":"},
                               {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}, {F::kFraction, ".000"}};
// "02/Jan/2006:15:04:05 -0700" (access logs).
inline constexpr C kAccess[] = {{F::kZeroDay},   {F::kLiteral, "/"}, {F::kMonth},      {F::kLiteral, "/"},
                                {F::kLongYear},  {F::kLiteral, ":"}, {F::kHour},       {F::kLiteral, ":"},
                                {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}, {F::kLiteral, " "},
                                {F::kNumZone}};
// "2006/01/02 15:04:05" (nginx error log).
inline constexpr C kNginxError[] = {{F::kLongYear}, {F::kLiteral, "/"}, {F::kZeroMonth}, {F::kLiteral, "/"},
                                    {F::kZeroDay},  {F::kLiteral, " "}, {F::kHour},      {F::kLiteral, ":"},
                                    {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}};
// "Mon Jan 02 15:04:05.000000 2006" (Apache error log).
inline constexpr C kApacheError[] = {{F::kWeekDay},  {F::kLiteral, " "}, {F::kMonth},      {F::kLiteral, " "},
                                     {F::kZeroDay},  {F::kLiteral, " "}, {F::kHour},       {F::kLiteral, ":"},
                                     {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond},
                                     {F::kFraction, ".000000"}, {F::kLiteral, " "},
                                     {F::kLongYear}};
// "Jan 2 15:04:05" (traditional syslog, no year).
inline constexpr C kSyslog[] = {{F::kMonth},      {F::kLiteral, " "}, {F::kDay},        {F::kLiteral, " "},
                                {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
                                {F::kZeroSecond}};

// The instant if "@timestamp" can hold it, else nullopt: RFC 3339 writes
// four-digit years, so a time outside the years 0000 to 9999 in UTC (a year
// 0000 or 9999 that a zone's offset carries over the edge, a count of
// seconds far from now) is as unreadable as one that does not parse.
inline std::optional<base::Instant> Writable(std::optional<base::Instant> t) {
  constexpr int64_t kYear0 = -62167219200;     // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (t && (t->UnixSeconds() < kYear0 || t->UnixSeconds() >= kYear10000)) return std::nullopt;
  return t;
}

inline std::optional<base::Instant> Local(base::TimeLayout layout, std::string_view text) {
  return Writable(base::ParseLayout(layout, text, {.local = true}));
}
inline std::optional<base::Instant> UTC(base::TimeLayout layout, std::string_view text) {
  return Writable(base::ParseLayout(layout, text));
}
// RFC 3339 with an optional fraction and a zone.
inline std::optional<base::Instant> RFC3339(std::string_view text) {
  return Writable(base::Instant::ParseRFC3339(text));
}
// Seconds since the Unix epoch.
inline std::optional<base::Instant> UnixSeconds(int64_t seconds) { return Writable(base::Instant::FromUnix(seconds)); }

// Every run of white space as one space.
std::string CollapseSpace(std::string_view text);

}  // namespace qovi::applogs::logtime
