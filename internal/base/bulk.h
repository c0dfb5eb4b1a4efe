#pragma once

// Holding a few hundred thousand records in memory cheaply: texts copied into
// large blocks rather than one allocation each, an index over them without a
// node per entry, and large buffers backed by huge pages where the kernel
// allows, since faulting in memory 4 KiB at a time costs more than filling it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvalin::base {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages. Best effort: nothing happens where it is not supported.
// Memory must be mapped privately and anonymously (what malloc returns for
// large blocks).
void AdviseHugePages(const void* data, size_t size);

// Reserves room for `n` elements and advises huge pages for it.
template <typename V>
void ReserveLarge(V& v, size_t n) {
  v.reserve(n);
  AdviseHugePages(v.data(), v.capacity() * sizeof(typename V::value_type));
}

// A text kept in a TextArena, named in 8 bytes rather than a view's 16: for
// tables of many rows, each holding several texts. Read back through the
// arena that made it; the empty text is the default.
struct TextRef {
  uint32_t at = 0;  // the block, then the offset in it
  uint32_t size = 0;
};

// Copies of texts, each kept at a fixed address for the arena's life.
class TextArena {
 public:
  TextArena() = default;
  // Without huge pages, blocks fault in 4 KiB at a time, and the last one
  // holds at most a small page it does not use rather than up to a huge
  // one: for the many arenas of texts made apart at once.
  explicit TextArena(bool huge_pages) : huge_pages_(huge_pages) {}
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A view of a copy of `text`, valid until the arena is destroyed.
  std::string_view Add(std::string_view text);

  // A copy of `text`, named by a reference. Throws std::bad_alloc beyond the
  // blocks a reference can name (at least 2 GiB of texts).
  TextRef AddRef(std::string_view text);
  // The part [offset, offset + size) of the text of `ref`: the same bytes
  // where a reference can name them, else a copy.
  TextRef Part(TextRef ref, size_t offset, size_t size);
  std::string_view View(TextRef ref) const {
    if (ref.size == 0) return {};
    return {blocks_[ref.at >> kOffsetBits].data.get() + (ref.at & kOffsetMask), ref.size};
  }

  // Bytes held in blocks.
  size_t Reserved() const;

  // Takes over the texts of `other`, which is left empty: texts made apart
  // (on threads of their own) joined without a copy. A reference `other`
  // made names its text here once passed through the returned shift.
  struct Shift {
    uint32_t add = 0;
    TextRef operator()(TextRef ref) const {
      return ref.size == 0 ? ref : TextRef{ref.at + add, ref.size};
    }
  };
  // Throws std::bad_alloc beyond the blocks a reference can name.
  Shift Absorb(TextArena& other);

 private:
  // A block holds 6 MiB (4 and the huge page more), so an offset in one
  // takes 23 bits; a longer text starts a block of its own at offset 0.
  static constexpr uint32_t kOffsetBits = 23;
  static constexpr uint32_t kOffsetMask = (uint32_t{1} << kOffsetBits) - 1;
  static constexpr size_t kMaxBlocks = size_t{1} << (32 - kOffsetBits);

  // Room for `size` more bytes at next_, in a new block if need be.
  void Room(size_t size);

  struct Unmap {
    size_t size;
    void operator()(char* data) const;
  };
  struct Block {
    std::unique_ptr<char, Unmap> data;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  bool huge_pages_ = true;
};

// Finds positions by text: open addressing over one array. Equal texts keep
// the first position.
class TextIndex {
 public:
  TextIndex() = default;
  // The texts the views refer to must outlive the index.
  explicit TextIndex(std::vector<std::string_view> keys);
  // The keys 0..count-1 as `key(records, i)` gives them, asked again on each
  // lookup rather than copied: for keys that records already hold. The
  // records must outlive the index and keep their keys.
  using KeyOf = std::string_view (*)(const void* records, uint32_t i);
  TextIndex(size_t count, KeyOf key, const void* records);

  std::optional<uint32_t> Find(std::string_view key) const;
  size_t size() const { return count_; }

 private:
  size_t Next(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
  std::string_view Key(uint32_t i) const { return key_ ? key_(records_, i) : keys_[i]; }
  void Build();

  struct Slot {
    uint32_t position = 0;  // + 1; 0 is an empty slot
    uint32_t tag = 0;       // high bits of the key's hash: most mismatches never read the key
  };
  std::vector<std::string_view> keys_;  // empty when the records give the keys
  KeyOf key_ = nullptr;
  const void* records_ = nullptr;
  size_t count_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace korvalin::base
