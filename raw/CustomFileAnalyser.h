// User-defined file types: small signature files (".fhs") in the "CustomFileScript" folder beside
// the program each name an extension and the bytes its files start with. The analyser gives each
// extension it recognises a type id from 1000 to 1999. A signature gives no file length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"

// One test: length bytes at offset of a sector. offset + length never exceeds 512.
struct SIGN {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint8_t value[260] = {};
};

// Reads and checks one signature file. The file's first 1025 bytes are read once, on Open.
class CScriptProcess {
 public:
  static constexpr size_t kMaxScriptBytes = 1024;
  static constexpr uint32_t kMaxOffset = 496;
  static constexpr uint32_t kMaxTestBytes = 16;
  static constexpr size_t kMaxExtension = 16;

  CScriptProcess() = default;
  CScriptProcess(const CScriptProcess&) = delete;
  CScriptProcess& operator=(const CScriptProcess&) = delete;
  virtual ~CScriptProcess() = default;

  // Opens read-only; a FIFO or a device is refused without blocking.
  BOOL Open(const char* path);
  // Takes the file's bytes from memory (the parser's tests and fuzzing).
  void OpenText(const std::string& bytes);
  void Close();
  BOOL IsOpen() const { return open; }

  BOOL Validate();
  BOOL GetExtName(std::string& extension);
  // The index of the first FILESIGN line, -1 when none.
  int GetFirstSignPos();
  // From line index `pos` on: the next FILESIGN line, parsed; pos moves past it. False when
  // there is none (or it does not parse).
  BOOL GetNextSign(int& pos, SIGN& sign);

  // The parsing steps.
  BOOL GetLine(int n, std::string& line) const;
  static std::string GetKeyword(const std::string& line);
  static std::string GetKeyValue(const std::string& line, const char* key);
  static BOOL ParseHex(const std::string& text, uint32_t& value);
  static BOOL ParseFileInfo(const std::string& line, std::string& extension);
  static BOOL ParseSign(const std::string& line, SIGN& sign);
  BOOL CheckLine(const std::string& line);

  // Why the last Validate or GetExtName failed, and on which line (1-based, 0 for the file).
  const std::string& FailReason() const { return failReason; }
  int FailLine() const { return failLine; }

 private:
  static BOOL ParseLength(const std::string& type, const std::string& value, uint32_t& length);
  static BOOL ParseValue(const std::string& type, const std::string& value, SIGN& sign);
  static BOOL ParseChars(const std::string& value, SIGN& sign);
  static BOOL ParseBytes(const std::string& value, SIGN& sign);
  void Fail(int line, const char* reason);

  bool open = false;
  // The bytes read (at most kMaxScriptBytes + 1), and the text: up to the first zero byte.
  std::string bytes;
  std::string text;
  std::string failReason;
  int failLine = 0;
};

// One signature file.
class CCustomHeader {
 public:
  CCustomHeader() = default;
  virtual ~CCustomHeader() = default;

  BOOL Load(const char* path);
  // Loads from the file's bytes (tests, fuzzing); the same checks as Load.
  BOOL LoadText(const std::string& bytes);
  // sector: 512 bytes.
  BOOL Match(const uint8_t* sector) const;
  void GetExtension(char out[256]) const;

  const char* Extension() const { return extension; }
  const std::vector<SIGN>& Tests() const { return tests; }
  const std::string& FailReason() const { return failReason; }
  int FailLine() const { return failLine; }

 private:
  BOOL LoadFrom(CScriptProcess& script);

  char extension[256] = {};
  std::vector<SIGN> tests;
  std::string failReason;
  int failLine = 0;
};

// The signatures of one folder, in load order (file names sorted).
class CCustomHeaderManage {
 public:
  CCustomHeaderManage() = default;
  CCustomHeaderManage(const CCustomHeaderManage&) = delete;
  CCustomHeaderManage& operator=(const CCustomHeaderManage&) = delete;
  virtual ~CCustomHeaderManage() { Clear(); }

  // True when the folder held at least one "*.fhs" entry.
  BOOL Load(const std::string& folder);
  // The extension of the first signature that matches the 512-byte sector.
  BOOL Match(const uint8_t* sector, char extension[256]) const;
  void Clear();

  size_t Count() const { return headers.size(); }
  const CCustomHeader& At(size_t i) const { return *headers[i]; }

 private:
  std::vector<std::unique_ptr<CCustomHeader>> headers;
};

// The folder of signature files: the program folder + "CustomFileScript".
std::string GetScriptFolder();

class CustomFileAnalyser : public IRawFileAnalyser {
 public:
  CustomFileAnalyser();
  BOOL FindEnd(CRawFileInfo* /*pInfo*/, IStorageDevice* /*pDevice*/) override { return 0; }
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // Without a loaded signature no sector can match: none is offered.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 0;
    if (manage.Count() != 0) accepted.set();
  }

 private:
  CCustomHeaderManage manage;
};

namespace nvk::raw {
// The type id of a user-defined extension: its registered id, or the first free id from 1000 on
// (registering it); 0 once ids 1000 to 1999 are all taken by other extensions.
uint32_t UserTypeIdFor(const char* extension);
}  // namespace nvk::raw
