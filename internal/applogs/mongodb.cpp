// MongoDB: the server and audit logs that mongod.conf names, then the
// package managers' log file; a check that the log goes to a file.
#include <memory>

#include "internal/applogs/module.h"
#include "internal/applogs/mongodb_parser.h"
#include "internal/applogs/options.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/sys/place.h"

namespace qovi::applogs {
Module mongodbModule(sys::Clock* clock) {
  Module m;
  m.id = "mongodb";
  // One parser of each kind is made per module and captured by the sources lambda, so every glob
  // of every discovery shares it.
  auto log = std::make_shared<MongoParser>(*clock, m.id);
  auto audit = std::make_shared<MongoAuditParser>(*clock, m.id);
  m.procs = {"mongod"};
  m.sources = [log, audit](const Env& env) {
    std::vector<LogSource> out;
    for (const std::string& file : mongoConfigFiles(env)) {
      // readMongoConf fills this with the reader the file was read with, so the paths the file
      // names are read only as far as that reader could.
      sys::Reader word;
      const std::optional<OptionMap> o = readMongoConf(file, env.reads, &word);
      if (!o) continue;
      // The paths are paths, not patterns.
      if (optionValue(*o, "systemLog.destination") == "file" && !optionValue(*o, "systemLog.path").empty()) {
        out.push_back({sys::GlobEscape(optionValue(*o, "systemLog.path")), log, word});
      }
      // The audit log is taken only when it is written to a file in JSON; the format is compared
      // case-insensitively, so "json" and "JSON" both pass, and other formats get no glob.
      if (optionValue(*o, "auditLog.destination") == "file" && base::EqualFold(optionValue(*o, "auditLog.format"), "JSON") &&
          !optionValue(*o, "auditLog.path").empty()) {
        out.push_back({sys::GlobEscape(optionValue(*o, "auditLog.path")), audit, word});
      }
    }
    // The package managers' default log files follow the configured ones and are read with the
    // default reader.
    for (const std::string& prefix : env.brew) {
      out.push_back({base::JoinPath({prefix, "var/log/mongodb", "mongo.log"}), log});
    }
    return out;
  };
  m.inspect = [](const Env& env) {
    Inspection in;
    // Only the first file that reads decides: it sets applies and adds one check, which passes
    // only when systemLog.destination is "file", then the loop stops.
    for (const std::string& file : mongoConfigFiles(env)) {
      const std::optional<OptionMap> o = readMongoConf(file, env.reads);
      if (!o) continue;
      in.applies = true;
      in.checks.push_back({"mongodb.log_file", "MongoDB log file", optionValue(*o, "systemLog.destination") == "file",
                           "set systemLog.destination: file and systemLog.path in mongod.conf so the log can be "
                           "collected"});
      break;
    }
    return in;
  };
  return m;
}

}  // namespace qovi::applogs
