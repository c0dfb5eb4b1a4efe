#include "internal/base/bulk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace korvalin::base {
namespace {

constexpr uintptr_t kHugePage = 2 << 20;
// Blocks of whole huge pages; a text longer than a block gets one of its own.
constexpr size_t kArenaBlock = 4 << 20;

}  // namespace

void AdviseHugePages([[maybe_unused]] const void* data, [[maybe_unused]] size_t size) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (data == nullptr || last <= first) return;
  // Refused where huge pages are off: the memory works as before.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

void TextArena::Room(size_t need) {
  if (need > left_) {
    static_assert(kArenaBlock + kHugePage <= size_t{1} << kOffsetBits);
    const size_t size = std::max(kArenaBlock, need);
    // A block over a huge page more, so its whole pages can be advised. Mapped
    // directly: malloc would keep a freed block in the arena of the thread
    // that made it, out of reach of every other thread.
    const size_t mapped = size + kHugePage;
    void* data =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    Block block{std::unique_ptr<char, Unmap>(static_cast<char*>(data), Unmap{mapped}), mapped};
    if (huge_pages_) AdviseHugePages(block.data.get(), block.size);
    next_ = block.data.get();
    left_ = block.size;
    blocks_.push_back(std::move(block));
  }
}

std::string_view TextArena::Add(std::string_view text) {
  if (text.empty()) return {};
  Room(text.size());
  char* at = next_;
  std::memcpy(at, text.data(), text.size());
  next_ += text.size();
  left_ -= text.size();
  return {at, text.size()};
}

TextRef TextArena::AddRef(std::string_view text) {
  if (text.empty()) return {};
  // What is left of a block made for one long text lies beyond the offsets
  // a reference can name.
  if (!blocks_.empty() &&
      static_cast<size_t>(next_ - blocks_.back().data.get()) > size_t{kOffsetMask}) {
    left_ = 0;
  }
  if (text.size() > UINT32_MAX || (text.size() > left_ && blocks_.size() == kMaxBlocks)) {
    throw std::bad_alloc();
  }
  const std::string_view added = Add(text);
  const Block& block = blocks_.back();
  const auto offset = static_cast<uint32_t>(added.data() - block.data.get());
  return {static_cast<uint32_t>(blocks_.size() - 1) << kOffsetBits | offset,
          static_cast<uint32_t>(text.size())};
}

TextRef TextArena::Part(TextRef ref, size_t offset, size_t size) {
  if (size == 0) return {};
  if ((ref.at & kOffsetMask) + offset <= kOffsetMask) {
    return {ref.at + static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
  }
  return AddRef(View(ref).substr(offset, size));
}

void TextArena::Unmap::operator()(char* data) const { ::munmap(data, size); }

size_t TextArena::Reserved() const {
  size_t total = 0;
  for (const Block& block : blocks_) total += block.size;
  return total;
}

TextArena::Shift TextArena::Absorb(TextArena& other) {
  if (other.blocks_.empty()) return {};
  if (blocks_.size() + other.blocks_.size() > kMaxBlocks) throw std::bad_alloc();
  const Shift shift{static_cast<uint32_t>(blocks_.size()) << kOffsetBits};
  // What is left of this arena's last block is given up: texts go on in
  // the other's.
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (Block& block : other.blocks_) blocks_.push_back(std::move(block));
  next_ = other.next_;
  left_ = other.left_;
  other.blocks_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
  return shift;
}

TextIndex::TextIndex(std::vector<std::string_view> keys)
    : keys_(std::move(keys)), count_(keys_.size()) {
  Build();
}

TextIndex::TextIndex(size_t count, KeyOf key, const void* records)
    : key_(key), records_(records), count_(count) {
  Build();
}

void TextIndex::Build() {
  size_t capacity = 16;
  while (capacity < count_ * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  for (uint32_t i = 0; i < count_; ++i) {
    const std::string_view key = Key(i);
    const size_t hash = std::hash<std::string_view>{}(key);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    size_t at = hash & (capacity - 1);
    for (; slots_[at].position != 0; at = Next(at)) {
      const Slot& slot = slots_[at];
      if (slot.tag == tag && Key(slot.position - 1) == key) break;
    }
    if (slots_[at].position == 0) slots_[at] = Slot{i + 1, tag};
  }
}

std::optional<uint32_t> TextIndex::Find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const size_t hash = std::hash<std::string_view>{}(key);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  for (size_t at = hash & (slots_.size() - 1); slots_[at].position != 0; at = Next(at)) {
    const Slot& slot = slots_[at];
    if (slot.tag == tag && Key(slot.position - 1) == key) return slot.position - 1;
  }
  return std::nullopt;
}

}  // namespace korvalin::base
