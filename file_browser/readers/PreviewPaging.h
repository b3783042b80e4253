// The text and hex pages of the preview dialog, without the window: a file of up to 100 MiB is
// read through a 1 MiB window and formatted one page at a time. The view tells how many lines
// fit and asks for the text of the page that starts at a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvk::file_browser {

class PreviewPageModel {
 public:
  static constexpr uint64_t kMaxFileSize = 0x6400000;  // 100 MiB
  static constexpr uint32_t kWindowSize = 0x100000;

  virtual ~PreviewPageModel();
  PreviewPageModel() = default;
  PreviewPageModel(const PreviewPageModel&) = delete;
  PreviewPageModel& operator=(const PreviewPageModel&) = delete;

  // False (and an empty page) for a file that cannot be opened or is above 100 MiB.
  bool Open(const std::string& path);
  void Reset();

  virtual uint32_t OffsetToLine(uint32_t offset) = 0;
  virtual uint32_t LineToOffset(uint32_t line) = 0;
  // The page's text from line `first` (moved back so that a full page shows when it can).
  virtual std::string FormatPage(uint32_t first) = 0;

  uint32_t GetLineCount() const { return m_lineCount; }
  uint32_t GetLinesPerPage() const { return m_linesPerPage; }
  // How many text lines the view shows; the hex page keeps one for its header.
  virtual void SetViewLines(uint32_t lines);
  uint32_t GetFileSize() const { return m_fileSize; }

  // Index into the window of `length` bytes at `offset`, re-reading the window when needed;
  // -1 when the file no longer holds them.
  int64_t EnsureWindow(uint32_t offset, uint32_t length);
  const uint8_t* WindowData() const { return m_window.data(); }
  // The file offset just past the window's bytes.
  uint32_t WindowEnd() const { return m_end; }
  void ClampRange(uint32_t& first, uint32_t& end) const;

 protected:
  virtual bool Load() = 0;
  bool LoadFirstWindow();

  uint32_t m_lineCount = 0;
  uint32_t m_linesPerPage = 1;
  uint32_t m_fileSize = 0;

 private:
  std::string m_path;
  int m_fd = -1;
  std::vector<uint8_t> m_window;
  uint32_t m_capacity = 0;
  uint32_t m_start = 0;
  uint32_t m_end = 0;
};

class HexPageModel final : public PreviewPageModel {
 public:
  uint32_t OffsetToLine(uint32_t offset) override;
  uint32_t LineToOffset(uint32_t line) override;
  std::string FormatPage(uint32_t first) override;
  void SetViewLines(uint32_t lines) override;

 protected:
  bool Load() override;
};

// Lines end at '\n' or after 160 bytes (159 after the first cut); a cut never splits a valid
// UTF-8 sequence and otherwise never leaves an odd run of bytes >= 0x80 behind it, as
// double-byte text needs. Only every 64th line start is kept, so that a file of short lines
// needs no table of its own size.
class TextPageModel final : public PreviewPageModel {
 public:
  uint32_t OffsetToLine(uint32_t offset) override;
  uint32_t LineToOffset(uint32_t line) override;
  std::string FormatPage(uint32_t first) override;

  static constexpr uint32_t kCheckpointStep = 64;
  size_t CheckpointBytes() const { return m_checkpoints.capacity() * sizeof(uint32_t); }

 protected:
  bool Load() override;

 private:
  struct LineState {
    uint32_t start = 0;
    bool oddRun = false;  // parity of the run of high bytes just before start
  };
  // The start of the line after the one at `state`; false at the end of the file (or where the
  // file can no longer be read).
  bool NextLine(LineState& state);
  // Start of a line, walking from the nearest kept one (the window may move).
  uint32_t StartOf(uint32_t line);

  std::vector<uint32_t> m_checkpoints;  // start | parity in bit 31, every 64th line
};

// Bytes as UTF-8 text: valid sequences kept, every other byte as U+FFFD.
std::string BytesToUtf8(const uint8_t* data, size_t size);

}  // namespace nvk::file_browser
