// What the Ext2/3 code throws and catches, and the log into which the searches write what they
// caught. Every parser here checks its bounds itself, so no processor fault is translated.
#pragma once

#include <exception>
#include <string>

class CExt2BadSuperBlock : public std::exception {
 public:
  const char* what() const noexcept override { return "CExt2BadSuperBlock"; }
};

class CExt2BadGroupDescriptor : public std::exception {
 public:
  const char* what() const noexcept override { return "CExt2BadGroupDescriptor"; }
};

class CExt2ReadSectorError : public std::exception {
 public:
  const char* what() const noexcept override { return "CExt2ReadSectorError"; }
};

// Appends one line to "Ext2Error.log" beside the program log (never through a link); a null
// text is ignored and a line that cannot be written is lost.
void LogExt2Error(const char* pszText);
// Two lines: the exception's class name, then its text.
void LogExt2Exception(const std::exception& e);
// Where LogExt2Error writes.
std::string GetExt2ErrorLogPath();
