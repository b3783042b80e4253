// The names a recovery job gives what it makes in the target folder: the found name when it is
// free, else a numbered one (stem_NNN.ext), and a cleaner one where the target refuses a name;
// and the texts its reports give for a target's errno.
#pragma once

#include <map>
#include <string>

namespace nvk::platform {
class TargetDir;
class TargetFile;
}  // namespace nvk::platform

namespace nvk::recovery {

// The text of an errno, as the reports and the log give it.
std::string ErrorText(int err);

// What one job knows of the names it met in one folder: per name, 0 while the bare name was
// never tried, else 1 + the first number not known to be taken. Numbers below it were found
// taken (or made by this job), so N folders of one name cost N tries, not N x N / 2.
using NextNumbers = std::map<std::string, int>;

// mkdir of name, else name_000, name_001... without an upper bound while the names are taken.
// Returns 0 or the errno of the last try; *made gets the name used.
int MakeUniqueFolder(const nvk::platform::TargetDir& parent, const std::string& name,
                     nvk::platform::TargetDir* out, std::string* made, NextNumbers* next = nullptr);

// The target file: name, else name_000.ext to name_999.ext. 0 or the errno of the last try.
int CreateNumberedFile(const nvk::platform::TargetDir& dir, const std::string& name,
                       nvk::platform::TargetFile* out, std::string* made,
                       NextNumbers* next = nullptr);

// The path a report gives a made file: the folder and the name, one slash between them.
std::string JoinForReport(const std::string& dir, const std::string& name);

}  // namespace nvk::recovery
