/*
 * Keeps one process-wide maker function in an atomic and calls it on request; a later registration
 * replaces the earlier one, and a null maker gives a null test.
 */
#include "model/scan/CarvedHeaderTest.h"

#include <atomic>

namespace {

std::atomic<CarvedHeaderTestMaker>& Maker() {
  static std::atomic<CarvedHeaderTestMaker> maker{nullptr};
  return maker;
}

}  // namespace

void RegisterCarvedHeaderTest(CarvedHeaderTestMaker make) { Maker() = make; }

std::unique_ptr<ICarvedHeaderTest> MakeCarvedHeaderTest() {
  const CarvedHeaderTestMaker make = Maker();
  return std::unique_ptr<ICarvedHeaderTest>(make != nullptr ? make() : nullptr);
}
