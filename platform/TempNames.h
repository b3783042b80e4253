// Temporary file names for recovered data that the program reads back (thumbnails, previews):
// all inside one private folder (mode 0700, made with mkdtemp on first use in the first folder
// that lives in memory, see MemoryFolder.h) that nobody else can plant a link in, removed with
// all it holds when the program ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class CTempPathNameSignle {
 public:
  static CTempPathNameSignle* GetInstance();

  CTempPathNameSignle() = default;
  ~CTempPathNameSignle();
  CTempPathNameSignle(const CTempPathNameSignle&) = delete;
  CTempPathNameSignle& operator=(const CTempPathNameSignle&) = delete;

  // A new name "~@!" + a unique part + ".tmp" in the private folder; no file is made (the
  // writer creates it exclusively). "" when the folder cannot be made, or no folder in memory
  // exists.
  std::string MakeTempName();
  // Removes the name and its ".doc" and ".xls" forms (failures ignored; never through a link).
  void DeleteVariants(const std::string& name);
  // The private folder ("" before first use).
  std::string GetFolder();
  // Removes the folder with everything in it; the next name makes a new one.
  void RemoveFolder();

 private:
  bool EnsureFolder();  // under lock
  std::mutex lock;
  std::string folder;
  std::string lastName;
  uint64_t counter = 0;
  bool toldNoFolder = false;
};
