// The carver's header test lent to the scanners below it (the FAT32 first-cluster revision asks
// whether a cluster begins with a file the carver recognises). The carving code registers the
// maker at start-up; the model never includes the carver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ICarvedHeaderTest {
 public:
  virtual ~ICarvedHeaderTest() = default;
  // True when one of the analysers, as the list held them when this test was made, accepts a
  // file header at data (bytes readable, at least one sector). An analyser that throws counts as
  // a refusal.
  virtual bool Matches(const uint8_t* data, size_t bytes) = 0;
  // Analysers asked.
  virtual size_t Count() const = 0;
};

using CarvedHeaderTestMaker = ICarvedHeaderTest* (*)();
void RegisterCarvedHeaderTest(CarvedHeaderTestMaker make);
// A test over the carver's analysers as they are now; null when no carver registered one.
std::unique_ptr<ICarvedHeaderTest> MakeCarvedHeaderTest();
