#include "internal/base/bulk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace korvalin::base {
namespace {

constexpr uintptr_t kHugePage = 2 << 20;
// Blocks of whole huge pages; a text longer than a block gets one of its own.
constexpr size_t kArenaBlock = 4 << 20;

}  // namespace

void AdviseHugePages(const void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (data == nullptr || last <= first) return;
  // Refused where huge pages are off: the memory works as before.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

std::string_view TextArena::Add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > left_) {
    const size_t size = std::max(kArenaBlock, text.size());
    // A block over a huge page more, so its whole pages can be advised.
    Block block{std::unique_ptr<char[]>(new char[size + kHugePage]), size + kHugePage};
    AdviseHugePages(block.data.get(), block.size);
    next_ = block.data.get();
    left_ = block.size;
    blocks_.push_back(std::move(block));
  }
  char* at = next_;
  std::memcpy(at, text.data(), text.size());
  next_ += text.size();
  left_ -= text.size();
  return {at, text.size()};
}

size_t TextArena::Reserved() const {
  size_t total = 0;
  for (const Block& block : blocks_) total += block.size;
  return total;
}

TextIndex::TextIndex(std::vector<std::string_view> keys) : keys_(std::move(keys)) {
  size_t capacity = 16;
  while (capacity < keys_.size() * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  for (uint32_t i = 0; i < keys_.size(); ++i) {
    size_t slot = Slot(keys_[i]);
    while (slots_[slot] != 0 && keys_[slots_[slot] - 1] != keys_[i]) slot = Next(slot);
    if (slots_[slot] == 0) slots_[slot] = i + 1;
  }
}

std::optional<uint32_t> TextIndex::Find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  for (size_t slot = Slot(key); slots_[slot] != 0; slot = Next(slot)) {
    if (keys_[slots_[slot] - 1] == key) return slots_[slot] - 1;
  }
  return std::nullopt;
}

size_t TextIndex::Slot(std::string_view key) const {
  return std::hash<std::string_view>{}(key) & (slots_.size() - 1);
}

}  // namespace korvalin::base
