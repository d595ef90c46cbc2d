// Binary property lists ("bplist00"): reader and writer.
//
// Layout: the 8-byte magic, the objects, the offset table (one offset per
// object), and a 32-byte trailer giving the widths of offsets and object
// references, the object count, the top object and where the offset table
// starts. Containers hold references (object numbers), so one object may be
// referenced from many places, and a hostile list may reference a container
// from inside itself; the reader tracks the objects on its current path and
// charges every value it builds against an expansion budget.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/plist.hpp"
#include "core/plist_utf8.hpp"

namespace corvane {

namespace {

using plist_detail::appendUTF8;
using plist_detail::nextCodePoint;

// The eight bytes every binary list starts with; readTrailer compares them with the input and the
// writer copies them to the front of its output.
constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr size_t kMagicSize = sizeof kMagic;
// The trailer is the last 32 bytes: six bytes the reader skips, the offset width at byte 6, the
// reference width at byte 7, then three 8-byte big-endian fields for the object count, the top
// object and the start of the offset table.
constexpr size_t kTrailerSize = 32;

// Every reader failure goes through here so that all messages share one prefix; the kind is
// protocol unless a size overrun passes tooLarge.
Error invalid(std::string message, ErrorKind kind = ErrorKind::protocol) {
  return Error("invalid binary property list: " + message, kind);
}

// Reads |width| bytes as a big-endian unsigned number, most significant byte first; bytes 01 02
// with width 2 give 0x0102, and width 0 gives 0. Callers keep width at most 8 and check beforehand
// that the bytes lie inside the input.
std::uint64_t readBE(const std::uint8_t* p, size_t width) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// UTF-16BE code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUTF8(const std::uint8_t* p, size_t units) {
  std::string out;
  out.reserve(units * 2);
  for (size_t i = 0; i < units; ++i) {
    char32_t u = static_cast<char32_t>((p[2 * i] << 8) | p[2 * i + 1]);
    // A high surrogate followed by a low one combines into one code point: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = U+1F600. The i + 1 < units test keeps the read of the second unit
    // inside the string.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      char32_t lo = static_cast<char32_t>((p[2 * i + 2] << 8) | p[2 * i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        // Skips the low surrogate that was just consumed.
        ++i;
        continue;
      }
    }
    // A lone low surrogate, or a high one without a low one after it, cannot be encoded as UTF-8
    // and is replaced.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    appendUTF8(out, u);
  }
  return out;
}

// ---------------------------------------------------------------- reader

class BinaryReader {
 public:
  // The reader only borrows the bytes, so |data| must stay alive until read() returns.
  explicit BinaryReader(std::span<const std::uint8_t> data) : data_(data) {}

  Result<Value> read() {
    // The trailer comes first because every later step depends on the widths, count, table start
    // and budget that it sets.
    if (auto s = readTrailer(); !s) return std::move(s).error();
    // The top value is charged here. Every other Value is charged by the container that holds it,
    // so each built Value is paid for exactly once.
    if (auto s = spend(sizeof(Value)); !s) return std::move(s).error();
    // Depth starts at 0; readObject passes depth + 1 to a container, so a top-level array sits at
    // depth 1.
    return readObject(top_, 0);
  }

 private:
  Status readTrailer() {
    if (data_.size() < kMagicSize || std::memcmp(data_.data(), kMagic, kMagicSize) != 0) {
      // Input of at least 8 bytes with the wrong magic is reported by its last two header bytes as
      // a version; shorter input simply lacks the header.
      if (data_.size() >= 8) {
        return invalid(
            fmt::format("unsupported version {:?}", std::string(data_.begin() + 6, data_.begin() + 8)));
      }
      return invalid("missing the bplist00 header");
    }
    // At least 42 bytes are needed: the magic, one marker byte for one object, one offset-table
    // byte and the trailer.
    if (data_.size() < kMagicSize + 1 + 1 + kTrailerSize) {
      return invalid(fmt::format("{} bytes are too few to hold a trailer", data_.size()));
    }
    const std::uint8_t* t = data_.data() + data_.size() - kTrailerSize;
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = readBE(t + 8, 8);
    top_ = readBE(t + 16, 8);
    objectsEnd_ = readBE(t + 24, 8);
    const std::uint64_t trailerStart = data_.size() - kTrailerSize;
    if (offsetSize_ < 1 || offsetSize_ > 8)
      return invalid(fmt::format("offset size {} is not 1 to 8", offsetSize_));
    if (refSize_ < 1 || refSize_ > 8)
      return invalid(fmt::format("reference size {} is not 1 to 8", refSize_));
    if (count_ == 0) return invalid("no objects");
    // The offset table must start after the magic and must not start inside the trailer. This is
    // what later keeps objectsEnd_ - pos and trailerStart - objectsEnd_ from wrapping.
    if (objectsEnd_ <= kMagicSize || objectsEnd_ > trailerStart) {
      return invalid(fmt::format("offset table at {} lies outside the {} bytes before the trailer",
                                 objectsEnd_, trailerStart));
    }
    // Dividing instead of multiplying avoids overflow: a 10-byte table with 2-byte offsets holds
    // at most 5 objects. This bounds count_ by the input size before onPath_ allocates one flag
    // per object, and it keeps every offsetOf read for obj < count_ inside the table.
    if (count_ > (trailerStart - objectsEnd_) / offsetSize_) {
      return invalid(fmt::format("{} objects do not fit an offset table of {} bytes", count_,
                                 trailerStart - objectsEnd_),
                     ErrorKind::tooLarge);
    }
    if (top_ >= count_) return invalid(fmt::format("top object {} of {} objects", top_, count_));
    onPath_.assign(count_, false);
    // The budget is 64 bytes of values per input byte, with a floor of 32 MiB: a 1 MiB input gets
    // 64 MiB, and a 100 KiB input gets the 32 MiB floor.
    budget_ = std::max<std::uint64_t>(kPlistMinExpansionBudget, kPlistExpansionFactor * data_.size());
    return {};
  }

  // Charges |cost| bytes of built values against the expansion budget.
  Status spend(std::uint64_t cost) {
    // Fails once a charge would pass what is left of the budget. The limit in the message is
    // recomputed from the input size, because budget_ holds only the remainder.
    if (cost > budget_) {
      std::uint64_t limit =
          std::max<std::uint64_t>(kPlistMinExpansionBudget, kPlistExpansionFactor * data_.size());
      return invalid(fmt::format("references expand beyond {} bytes of values", limit), ErrorKind::tooLarge);
    }
    budget_ -= cost;
    return {};
  }

  Result<std::uint64_t> offsetOf(std::uint64_t obj) {
    // Requires obj < count_, which readTrailer checks for top_ and refAt checks for every
    // reference; that keeps this read inside the offset table.
    std::uint64_t off = readBE(data_.data() + objectsEnd_ + obj * offsetSize_, offsetSize_);
    // An offset below objectsEnd_ leaves at least one byte for the marker that readObject reads.
    // Any number of references may lead to the same offset, and that is how shared objects arise.
    if (off < kMagicSize || off >= objectsEnd_) {
      return invalid(fmt::format("object {} at offset {} lies outside the object area {} to {}", obj, off,
                                 kMagicSize, objectsEnd_));
    }
    return off;
  }

  // The count of a data, string or container object: the marker's low nibble,
  // or, when that is 0xF, the integer object that follows. Advances |pos|.
  Result<std::uint64_t> readCount(std::uint64_t obj, std::uint64_t& pos, std::uint8_t low) {
    // Counts 0 to 14 fit in the nibble; for example, marker 0x53 is a 3-byte ASCII string.
    if (low != 0xF) return std::uint64_t{low};
    if (pos >= objectsEnd_) return invalid(fmt::format("object {}: count runs past the object area", obj));
    std::uint8_t marker = data_[pos];
    // An extended count must be an integer marker 0x10 to 0x13, meaning 1, 2, 4 or 8 bytes; the
    // 16-byte form 0x14 is refused. For example, 0x11 means a 2-byte count follows.
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) {
      return invalid(
          fmt::format("object {}: count marker 0x{:02x} is not an integer of 1 to 8 bytes", obj, marker));
    }
    size_t width = size_t{1} << (marker & 0xF);
    // Written as a subtraction so it cannot overflow; pos < objectsEnd_ was checked above, so
    // objectsEnd_ - pos - 1 does not wrap.
    if (width > objectsEnd_ - pos - 1)
      return invalid(fmt::format("object {}: count runs past the object area", obj));
    std::uint64_t n = readBE(data_.data() + pos + 1, width);
    pos += 1 + width;
    return n;
  }

  // Fails unless |count| items of |width| bytes fit between |pos| and the end
  // of the object area; checked before anything is reserved.
  Status fits(std::uint64_t obj, std::uint64_t pos, std::uint64_t count, std::uint64_t width) {
    // readCount keeps pos at or before objectsEnd_, so left may be 0, and then only an empty item
    // list passes.
    std::uint64_t left = objectsEnd_ - pos;
    // Dividing avoids overflowing count * width, and width is never 0. After this check, any later
    // product of count and width, or any reserve of count slots, is bounded by the input size.
    if (count > left / width) {
      return invalid(fmt::format("object {}: count {} exceeds the {} bytes left", obj, count, left),
                     ErrorKind::tooLarge);
    }
    return {};
  }

  Result<std::uint64_t> refAt(std::uint64_t obj, std::uint64_t pos) {
    // fits has already checked that the reference bytes lie inside the object area. The number
    // itself must name an existing object, which keeps offsetOf and onPath_ in range.
    std::uint64_t ref = readBE(data_.data() + pos, refSize_);
    if (ref >= count_) return invalid(fmt::format("object {}: reference {} of {} objects", obj, ref, count_));
    return ref;
  }

  Result<Value> readObject(std::uint64_t obj, int depth) {
    auto offset = offsetOf(obj);
    if (!offset) return std::move(offset).error();
    std::uint64_t pos = *offset;
    const std::uint8_t marker = data_[pos++];
    const std::uint8_t low = marker & 0xF;
    // left is the number of bytes between the payload and the offset table; scalar() checks
    // fixed-size payloads against it.
    const std::uint64_t left = objectsEnd_ - pos;
    auto scalar = [&](size_t width) -> Status {
      if (width > left)
        return invalid(fmt::format("object {}: {} bytes run past the object area", obj, width));
      return {};
    };
    switch (marker >> 4) {
      case 0x0:
        // Only 0x00, 0x08 and 0x09 are accepted in this row; any other low nibble falls through to
        // the unknown-marker error.
        if (low == 0x0) return Value();
        if (low == 0x8) return Value(false);
        if (low == 0x9) return Value(true);
        break;
      case 0x1: {
        // A low nibble of 0 to 4 gives widths of 1, 2, 4, 8 and 16 bytes.
        if (low > 4) break;
        size_t width = size_t{1} << low;
        if (auto s = scalar(width); !s) return std::move(s).error();
        const std::uint8_t* p = data_.data() + pos;
        // Integers shorter than 8 bytes cannot set the top bit, so they are always non-negative
        // uint64.
        if (width < 8) return Value(readBE(p, width));
        if (width == 8) {
          std::uint64_t u = readBE(p, 8);
          // An 8-byte integer with the top bit set is read as two's complement: FF FF FF FF FF FF
          // FF FF gives int64 -1.
          if (u >> 63) return Value(static_cast<std::int64_t>(u));
          return Value(u);
        }
        // 16 bytes: values from 2^63 on have a zero upper half; a negative one
        // may be written sign-extended.
        std::uint64_t hi = readBE(p, 8), lo = readBE(p + 8, 8);
        // With a zero upper half, lo can be any value up to 2^64 - 1; appendUnsigned writes values
        // above INT64_MAX in this form. An all-ones upper half with lo's top bit set is a
        // sign-extended negative, and any other pair needs more than 64 bits.
        if (hi == 0) return Value(lo);
        if (hi == ~std::uint64_t{0} && (lo >> 63)) return Value(static_cast<std::int64_t>(lo));
        return invalid(fmt::format("object {}: 128-bit integer out of 64-bit range", obj));
      }
      case 0x2:
        if (low == 2) {
          if (auto s = scalar(4); !s) return std::move(s).error();
          // Marker 0x22 is a 4-byte float, kept as a float; marker 0x23 below is an 8-byte double.
          return Value(std::bit_cast<float>(static_cast<std::uint32_t>(readBE(data_.data() + pos, 4))));
        }
        if (low == 3) {
          if (auto s = scalar(8); !s) return std::move(s).error();
          return Value(std::bit_cast<double>(readBE(data_.data() + pos, 8)));
        }
        break;
      case 0x3:
        if (low == 3) {
          if (auto s = scalar(8); !s) return std::move(s).error();
          // Marker 0x33 is a date, an 8-byte double that is stored in Date's sinceReference.
          return Value(Date{std::bit_cast<double>(readBE(data_.data() + pos, 8))});
        }
        break;
      case 0x4:
      case 0x5:
      case 0x6: {
        // 0x4 is data, 0x5 is one byte per character and 0x6 is UTF-16. The count is in units, so
        // a UTF-16 string with count 3 takes 6 bytes.
        auto count = readCount(obj, pos, low);
        if (!count) return std::move(count).error();
        const bool utf16 = (marker >> 4) == 0x6;
        if (auto s = fits(obj, pos, *count, utf16 ? 2 : 1); !s) {
          return std::move(s).error();
        }
        // This cannot overflow, because fits has bounded count by the bytes that remain.
        std::uint64_t bytes = *count * (utf16 ? 2 : 1);
        // A string or data object is charged its byte length every time it is reached, so one
        // large string referenced from many places drains the budget.
        if (auto s = spend(bytes); !s) return std::move(s).error();
        const std::uint8_t* p = data_.data() + pos;
        if ((marker >> 4) == 0x4) return Value(Bytes(p, p + bytes));
        if (utf16) return Value(utf16ToUTF8(p, *count));
        // The bytes of a 0x5 string are copied as they are, without checking that they are ASCII.
        return Value(std::string(reinterpret_cast<const char*>(p), bytes));
      }
      case 0x8: {
        // A UID marker's low nibble is its width minus one, so 0x80 to 0x87 give 1 to 8 bytes;
        // wider markers fall through to the error.
        size_t width = size_t{low} + 1;
        if (width > 8) break;
        if (auto s = scalar(width); !s) return std::move(s).error();
        return Value(Uid{readBE(data_.data() + pos, width)});
      }
      case 0xA:
      case 0xB:
      case 0xC:
      case 0xD:
        // Only 0xD takes the dictionary path in readContainer, so 0xB and 0xC are read as arrays.
        return readContainer(obj, marker, pos, depth + 1);
      default:
        break;
    }
    return invalid(fmt::format("object {}: unknown marker 0x{:02x}", obj, marker));
  }

  Result<Value> readContainer(std::uint64_t obj, std::uint8_t marker, std::uint64_t pos, int depth) {
    // depth counts the containers on the current path, with the top container at 1.
    if (depth > kPlistMaxDepth) {
      return invalid(fmt::format("nesting deeper than {} levels", kPlistMaxDepth));
    }
    // Only the containers on the current path are marked. An object reached from two branches is
    // allowed and rebuilt each time, while a container that reaches itself fails instead of
    // recursing without end.
    if (onPath_[obj]) return invalid(fmt::format("object {} contains itself", obj));
    auto count = readCount(obj, pos, marker & 0xF);
    if (!count) return std::move(count).error();
    const bool isDict = (marker >> 4) == 0xD;
    // A dictionary holds count key references followed by count value references.
    if (auto s = fits(obj, pos, *count, refSize_ * (isDict ? 2 : 1)); !s) {
      return std::move(s).error();
    }
    // A dictionary entry holds a key and a value.
    if (auto s = spend(*count * sizeof(Value) * (isDict ? 2 : 1)); !s) return std::move(s).error();
    // The mark is cleared straight after reading, on success and on failure alike.
    onPath_[obj] = true;
    auto result = isDict ? readDict(obj, pos, *count, depth) : readArray(obj, pos, *count, depth);
    onPath_[obj] = false;
    return result;
  }

  Result<Value> readArray(std::uint64_t obj, std::uint64_t pos, std::uint64_t count, int depth) {
    Array items;
    // fits has bounded count by the input bytes left, so this reserve asks for at most that many
    // slots.
    items.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      // References sit refSize_ bytes apart. Children get this container's depth, and readObject
      // adds one for each nested container.
      auto ref = refAt(obj, pos + i * refSize_);
      if (!ref) return std::move(ref).error();
      auto item = readObject(*ref, depth);
      if (!item) return std::move(item).error();
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  Result<Value> readDict(std::uint64_t obj, std::uint64_t pos, std::uint64_t count, int depth) {
    Dict entries;
    // Key references come first, then value references: with count 2 and refSize_ 1, the keys are
    // at pos and pos + 1 and the values at pos + 2 and pos + 3.
    const std::uint64_t valuesPos = pos + count * refSize_;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto keyRef = refAt(obj, pos + i * refSize_);
      if (!keyRef) return std::move(keyRef).error();
      auto key = readObject(*keyRef, depth);
      if (!key) return std::move(key).error();
      // Only string objects, ASCII or UTF-16, can be keys. A key may be any object number,
      // including one that is also used as a value.
      std::string* keyText = key->get<std::string>();
      if (!keyText) {
        return invalid(fmt::format("object {}: dictionary key (object {}) has type {}, not string", obj,
                                   *keyRef, typeName(*key)));
      }
      auto valueRef = refAt(obj, valuesPos + i * refSize_);
      if (!valueRef) return std::move(valueRef).error();
      auto value = readObject(*valueRef, depth);
      if (!value) return std::move(value).error();
      // When a key repeats, the value of its last entry is the one kept.
      entries.insert_or_assign(std::move(*keyText), std::move(*value));
    }
    return Value(std::move(entries));
  }

  std::span<const std::uint8_t> data_;
  // Both widths are set by readTrailer and validated to lie between 1 and 8.
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  // After readTrailer, count_ is at least 1 and top_ is below it.
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t objectsEnd_ = 0;  // where the offset table starts
  std::vector<bool> onPath_;      // containers being read, for cycle detection
  // Holds the bytes of values still allowed; spend subtracts from it.
  std::uint64_t budget_ = 0;
};

// ---------------------------------------------------------------- writer

unsigned bytesFor(std::uint64_t v) {
  // Returns the smallest of 1, 2, 4 or 8 bytes that holds v: 0 takes 1, 300 takes 2 and 70000
  // takes 4. It sizes integers, UIDs, references and offsets.
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

void appendBE(Bytes& out, std::uint64_t v, unsigned width) {
  // Writes the low |width| bytes of v, most significant first; this is the inverse of readBE.
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendUnsigned(Bytes& out, std::uint64_t u) {
  if (u > static_cast<std::uint64_t>(INT64_MAX)) {
    // Eight bytes would read back as negative: Apple writes these in sixteen.
    out.push_back(0x14);
    appendBE(out, 0, 8);
    appendBE(out, u, 8);
    return;
  }
  unsigned width = bytesFor(u);
  // The marker's low nibble is log2 of the width: 4 bytes give countr_zero(4) = 2, so the marker
  // is 0x12, matching the reader's 1 << low.
  out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
  appendBE(out, u, width);
}

void appendHeader(Bytes& out, std::uint8_t type, std::uint64_t count) {
  // Counts 0 to 14 go in the nibble. From 15 on, the nibble is 0xF and an integer object follows,
  // as readCount expects: a 20-byte ASCII string starts 0x5F 0x10 0x14.
  if (count < 15) {
    out.push_back(static_cast<std::uint8_t>(type << 4 | count));
  } else {
    out.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
    appendUnsigned(out, count);
  }
}

class BinaryWriter {
 public:
  Result<Bytes> write(const Value& top) {
    // flatten numbers every object first, so the reference width is known before any object is
    // written.
    if (auto r = flatten(top, 0); !r) return std::move(r).error();
    // References name objects 0 to size - 1: 256 objects fit in 1-byte references, 257 need 2. A
    // successful flatten has pushed at least the top object, so size - 1 does not wrap.
    const unsigned refSize = bytesFor(objects_.size() - 1);
    Bytes out(kMagic, kMagic + kMagicSize);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& o : objects_) {
      // Each object's offset is recorded before its bytes are written. Offsets only grow, so the
      // last one is the largest and sets the offset width.
      offsets.push_back(out.size());
      if (o.key) {
        appendString(out, *o.key);
      } else {
        appendValue(out, *o.value, o.refs, refSize);
      }
    }
    const std::uint64_t tableOffset = out.size();
    const unsigned offsetSize = bytesFor(offsets.back());
    for (std::uint64_t off : offsets) appendBE(out, off, offsetSize);
    // These six zero bytes fill the part of the trailer that readTrailer skips, before the two
    // widths.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(refSize));
    appendBE(out, objects_.size(), 8);
    appendBE(out, 0, 8);  // the top object is written first
    appendBE(out, tableOffset, 8);
    return out;
  }

 private:
  // One object: a value, or a dictionary key. Containers list their children's
  // object numbers (a dictionary: all keys, then all values).
  struct Object {
    // These point into the Value passed to write and are valid only during that call; exactly one
    // of value and key is set.
    const Value* value = nullptr;
    const std::string* key = nullptr;
    std::vector<std::uint64_t> refs;
  };

  // Numbers objects in preorder, pushing a parent before its children, so the top value is object
  // 0 and each container's number is below those of its children.
  Result<std::uint64_t> flatten(const Value& v, int depth) {
    if (v.isNull())
      return Error("cannot encode a null value in a binary property list", ErrorKind::invalidArgument);
    const std::uint64_t index = objects_.size();
    // objects_ may reallocate during the recursion, so children's numbers collect in a local
    // vector and are stored through the index afterwards.
    objects_.push_back(Object{&v, nullptr, {}});
    if (const Array* a = v.array()) {
      // depth counts the containers above this one, so the top container is checked as level 1, as
      // in the readers.
      if (depth + 1 > kPlistMaxDepth) return nestingError();
      std::vector<std::uint64_t> refs;
      refs.reserve(a->size());
      for (const Value& item : *a) {
        auto r = flatten(item, depth + 1);
        if (!r) return r;
        refs.push_back(*r);
      }
      objects_[index].refs = std::move(refs);
    } else if (const Dict* d = v.dict()) {
      if (depth + 1 > kPlistMaxDepth) return nestingError();
      std::vector<std::uint64_t> refs;
      refs.reserve(d->size() * 2);
      // All key objects are numbered first, then each value subtree in turn. This gives refs the
      // layout readDict expects: all keys, then the values in the same order.
      for (const auto& [k, item] : *d) {
        refs.push_back(objects_.size());
        objects_.push_back(Object{nullptr, &k, {}});
      }
      for (const auto& [k, item] : *d) {
        auto r = flatten(item, depth + 1);
        if (!r) return r;
        refs.push_back(*r);
      }
      objects_[index].refs = std::move(refs);
    }
    return index;
  }

  static Error nestingError() {
    return errorf(ErrorKind::invalidArgument, "cannot encode a property list nested deeper than {} levels",
                  kPlistMaxDepth);
  }

  static void appendString(Bytes& out, const std::string& s) {
    bool ascii = true;
    // Any byte of 0x80 or above selects the UTF-16 form.
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
      appendHeader(out, 0x5, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    std::vector<char16_t> units;
    units.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      // nextCodePoint returns invalid UTF-8 as U+FFFD, one byte at a time.
      char32_t c = nextCodePoint(s, i);
      // Code points above U+FFFF become a surrogate pair: U+1F600 gives D83D DE00.
      if (c >= 0x10000) {
        c -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(c));
      }
    }
    // The count is in UTF-16 units, not in code points or bytes.
    appendHeader(out, 0x6, units.size());
    for (char16_t u : units) appendBE(out, u, 2);
  }

  static void appendValue(Bytes& out, const Value& v, const std::vector<std::uint64_t>& refs,
                          unsigned refSize) {
    switch (v.type()) {
      case Value::Type::null:
        break;  // refused by flatten
      case Value::Type::boolean:
        out.push_back(*v.get<bool>() ? 0x09 : 0x08);
        break;
      case Value::Type::int64: {
        std::int64_t i = *v.get<std::int64_t>();
        // Negatives take marker 0x13 and eight two's-complement bytes, which the reader's top-bit
        // test returns as int64. Non-negative int64 values are written unsigned and read back as
        // uint64.
        if (i < 0) {
          out.push_back(0x13);
          appendBE(out, static_cast<std::uint64_t>(i), 8);
        } else {
          appendUnsigned(out, static_cast<std::uint64_t>(i));
        }
        break;
      }
      case Value::Type::uint64:
        appendUnsigned(out, *v.get<std::uint64_t>());
        break;
      case Value::Type::real:
        out.push_back(0x23);
        appendBE(out, std::bit_cast<std::uint64_t>(*v.get<double>()), 8);
        break;
      case Value::Type::real32:
        out.push_back(0x22);
        appendBE(out, std::bit_cast<std::uint32_t>(*v.get<float>()), 4);
        break;
      case Value::Type::date:
        out.push_back(0x33);
        appendBE(out, std::bit_cast<std::uint64_t>(v.get<Date>()->sinceReference), 8);
        break;
      case Value::Type::bytes: {
        const Bytes& b = *v.get<Bytes>();
        appendHeader(out, 0x4, b.size());
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case Value::Type::string:
        appendString(out, *v.string());
        break;
      case Value::Type::uid: {
        std::uint64_t u = v.get<Uid>()->value;
        // A UID takes 1, 2, 4 or 8 bytes, with width - 1 in the marker's low nibble, matching the
        // reader.
        unsigned width = bytesFor(u);
        out.push_back(static_cast<std::uint8_t>(0x80 | (width - 1)));
        appendBE(out, u, width);
        break;
      }
      case Value::Type::array:
      case Value::Type::dict: {
        bool isDict = v.type() == Value::Type::dict;
        // refs holds both the keys and the values, so a dictionary's entry count is half its
        // length.
        appendHeader(out, isDict ? 0xD : 0xA, isDict ? refs.size() / 2 : refs.size());
        for (std::uint64_t r : refs) appendBE(out, r, refSize);
        break;
      }
    }
  }

  std::vector<Object> objects_;
};

}  // namespace

// A fresh reader per call, so no state survives from one decode to the next.
Result<Value> decodeBinaryPlist(std::span<const std::uint8_t> data) { return BinaryReader(data).read(); }

Result<Bytes> encodePlistBinary(const Value& v) { return BinaryWriter().write(v); }

}  // namespace corvane
