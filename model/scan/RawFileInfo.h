// One carved hit, and the iterator over the hits of the carved-hit store.
#pragma once

#include <cstdint>
#include <list>
#include <string>

class IRawFileAnalyser;

class CRawFileInfo {
 public:
  void SetStart(uint64_t v) { start = v; }
  uint64_t GetStart() const { return start; }
  // Bytes; 0 = not known (yet).
  void SetSize(uint64_t v) { size = v; }
  uint64_t GetSize() const { return size; }
  // The detected type (may differ from the analyser's own id).
  void SetTypeId(uint32_t v) { typeId = v; }
  uint32_t GetTypeId() const { return typeId; }
  // Own type id of the analyser that found the hit (0xFFFFFFFF for user-defined signatures).
  void SetAnalyserId(uint32_t v) { analyserId = v; }
  uint32_t GetAnalyserId() const { return analyserId; }
  void SetAnalyser(IRawFileAnalyser* p) { analyser = p; }
  IRawFileAnalyser* GetAnalyser() const { return analyser; }
  void SetNamePrefix(std::string s) { namePrefix = std::move(s); }
  std::string GetNamePrefix() const { return namePrefix; }
  void SetMetadataText(std::string s) { metadataText = std::move(s); }
  std::string GetMetadataText() const { return metadataText; }
  // Set by an analyser whose size is not confirmed by the file's own structure (no end marker or
  // end record within reach, a walk cut short, the size limit taken instead): the carve may be
  // short or hold other files' bytes, and is reported partial.
  void SetEndUnconfirmed(bool v) { endUnconfirmed = v; }
  bool IsEndUnconfirmed() const { return endUnconfirmed; }

 private:
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t typeId = 0;
  uint32_t analyserId = 0xFFFF;
  bool endUnconfirmed = false;
  std::string namePrefix;
  std::string metadataText;
  IRawFileAnalyser* analyser = nullptr;  // not owned
};

template <typename T>
class IIterator {
 public:
  virtual ~IIterator() = default;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual bool IsDone() = 0;
  virtual T CurrentItem() = 0;
};

// Walks a list it does not own; the list must outlive the iterator.
template <typename T>
class ListIterator : public IIterator<T> {
 public:
  explicit ListIterator(std::list<T>* pList) : list(pList), it(pList->begin()) {}
  void First() override { it = list->begin(); }
  void Next() override {
    if (it != list->end()) ++it;
  }
  bool IsDone() override { return it == list->end(); }
  // Only while !IsDone().
  T CurrentItem() override { return *it; }

 private:
  std::list<T>* list;
  typename std::list<T>::iterator it;
};
