// Bounds-checked byte accessors for every wire and file field.
//
// Wire and file data stay bytes: a field is read or written through one of these
// accessors, never by casting a buffer to a structure. Every accessor checks that
// the whole field lies inside the span; a field that does not fit is refused
// (false / std::nullopt) and nothing is read or written.
//
// Little-endian: DMI blocks, sldb.dmi, the shared-memory queues.
// Big-endian: DPI packets, their TCP framing, BER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace zel {

using bytes_view = std::span<const std::uint8_t>;
using bytes_mut = std::span<std::uint8_t>;

// True when [off, off + len) lies inside a buffer of `size` bytes, without overflow.
constexpr bool fits(std::size_t size, std::size_t off, std::size_t len) noexcept {
    return off <= size && len <= size - off;
}

namespace detail {
template <class T, bool Big>
constexpr T load(const std::uint8_t* p) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        std::size_t shift = Big ? (sizeof(T) - 1 - i) * 8 : i * 8;
        v |= static_cast<T>(static_cast<T>(p[i]) << shift);
    }
    return v;
}
template <class T, bool Big>
constexpr void store(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        std::size_t shift = Big ? (sizeof(T) - 1 - i) * 8 : i * 8;
        p[i] = static_cast<std::uint8_t>(v >> shift);
    }
}
template <class T, bool Big>
constexpr std::optional<T> get(bytes_view b, std::size_t off) noexcept {
    if (!fits(b.size(), off, sizeof(T))) return std::nullopt;
    return load<T, Big>(b.data() + off);
}
template <class T, bool Big>
constexpr bool put(bytes_mut b, std::size_t off, T v) noexcept {
    if (!fits(b.size(), off, sizeof(T))) return false;
    store<T, Big>(b.data() + off, v);
    return true;
}
}  // namespace detail

constexpr std::optional<std::uint8_t> get_u8(bytes_view b, std::size_t off) noexcept {
    if (!fits(b.size(), off, 1)) return std::nullopt;
    return b[off];
}
constexpr std::optional<std::uint16_t> get_le16(bytes_view b, std::size_t off) noexcept { return detail::get<std::uint16_t, false>(b, off); }
constexpr std::optional<std::uint32_t> get_le32(bytes_view b, std::size_t off) noexcept { return detail::get<std::uint32_t, false>(b, off); }
constexpr std::optional<std::uint64_t> get_le64(bytes_view b, std::size_t off) noexcept { return detail::get<std::uint64_t, false>(b, off); }
constexpr std::optional<std::uint16_t> get_be16(bytes_view b, std::size_t off) noexcept { return detail::get<std::uint16_t, true>(b, off); }
constexpr std::optional<std::uint32_t> get_be32(bytes_view b, std::size_t off) noexcept { return detail::get<std::uint32_t, true>(b, off); }
constexpr std::optional<std::uint64_t> get_be64(bytes_view b, std::size_t off) noexcept { return detail::get<std::uint64_t, true>(b, off); }

constexpr bool put_u8(bytes_mut b, std::size_t off, std::uint8_t v) noexcept {
    if (!fits(b.size(), off, 1)) return false;
    b[off] = v;
    return true;
}
constexpr bool put_le16(bytes_mut b, std::size_t off, std::uint16_t v) noexcept { return detail::put<std::uint16_t, false>(b, off, v); }
constexpr bool put_le32(bytes_mut b, std::size_t off, std::uint32_t v) noexcept { return detail::put<std::uint32_t, false>(b, off, v); }
constexpr bool put_le64(bytes_mut b, std::size_t off, std::uint64_t v) noexcept { return detail::put<std::uint64_t, false>(b, off, v); }
constexpr bool put_be16(bytes_mut b, std::size_t off, std::uint16_t v) noexcept { return detail::put<std::uint16_t, true>(b, off, v); }
constexpr bool put_be32(bytes_mut b, std::size_t off, std::uint32_t v) noexcept { return detail::put<std::uint32_t, true>(b, off, v); }
constexpr bool put_be64(bytes_mut b, std::size_t off, std::uint64_t v) noexcept { return detail::put<std::uint64_t, true>(b, off, v); }

// A sub-span [off, off + len), or nullopt when it does not lie inside `b`.
constexpr std::optional<bytes_view> slice(bytes_view b, std::size_t off, std::size_t len) noexcept {
    if (!fits(b.size(), off, len)) return std::nullopt;
    return b.subspan(off, len);
}
constexpr std::optional<bytes_mut> slice(bytes_mut b, std::size_t off, std::size_t len) noexcept {
    if (!fits(b.size(), off, len)) return std::nullopt;
    return b.subspan(off, len);
}

// Copies `src` to `dst` at `off`; false (nothing written) when it does not fit.
inline bool put_bytes(bytes_mut dst, std::size_t off, bytes_view src) noexcept {
    if (!fits(dst.size(), off, src.size())) return false;
    if (!src.empty()) std::memmove(dst.data() + off, src.data(), src.size());
    return true;
}

inline bytes_view as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sequential reader with a sticky failure flag: once a read runs past the end,
// every later read fails too and ok() stays false, so a parser can read a whole
// record and check once.
class ByteReader {
public:
    explicit constexpr ByteReader(bytes_view b, std::size_t pos = 0) noexcept : b_(b), pos_(pos), ok_(pos <= b.size()) {}

    constexpr bool ok() const noexcept { return ok_; }
    constexpr std::size_t pos() const noexcept { return pos_; }
    constexpr std::size_t remaining() const noexcept { return ok_ ? b_.size() - pos_ : 0; }
    constexpr bytes_view data() const noexcept { return b_; }

    constexpr std::uint8_t u8() noexcept { return take<std::uint8_t, false>(); }
    constexpr std::uint16_t le16() noexcept { return take<std::uint16_t, false>(); }
    constexpr std::uint32_t le32() noexcept { return take<std::uint32_t, false>(); }
    constexpr std::uint64_t le64() noexcept { return take<std::uint64_t, false>(); }
    constexpr std::uint16_t be16() noexcept { return take<std::uint16_t, true>(); }
    constexpr std::uint32_t be32() noexcept { return take<std::uint32_t, true>(); }
    constexpr std::uint64_t be64() noexcept { return take<std::uint64_t, true>(); }

    // The next `n` bytes (empty and failed when fewer remain).
    constexpr bytes_view bytes(std::size_t n) noexcept {
        if (!ok_ || !fits(b_.size(), pos_, n)) { ok_ = false; return {}; }
        bytes_view v = b_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    constexpr bool skip(std::size_t n) noexcept { return bytes(n).size() == n && ok_; }

private:
    template <class T, bool Big>
    constexpr T take() noexcept {
        if (!ok_ || !fits(b_.size(), pos_, sizeof(T))) { ok_ = false; return 0; }
        T v = detail::load<T, Big>(b_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }
    bytes_view b_;
    std::size_t pos_;
    bool ok_;
};

// Sequential writer with a sticky failure flag, the counterpart of ByteReader.
class ByteWriter {
public:
    explicit constexpr ByteWriter(bytes_mut b, std::size_t pos = 0) noexcept : b_(b), pos_(pos), ok_(pos <= b.size()) {}

    constexpr bool ok() const noexcept { return ok_; }
    constexpr std::size_t pos() const noexcept { return pos_; }
    constexpr std::size_t remaining() const noexcept { return ok_ ? b_.size() - pos_ : 0; }

    constexpr ByteWriter& u8(std::uint8_t v) noexcept { return give<std::uint8_t, false>(v); }
    constexpr ByteWriter& le16(std::uint16_t v) noexcept { return give<std::uint16_t, false>(v); }
    constexpr ByteWriter& le32(std::uint32_t v) noexcept { return give<std::uint32_t, false>(v); }
    constexpr ByteWriter& le64(std::uint64_t v) noexcept { return give<std::uint64_t, false>(v); }
    constexpr ByteWriter& be16(std::uint16_t v) noexcept { return give<std::uint16_t, true>(v); }
    constexpr ByteWriter& be32(std::uint32_t v) noexcept { return give<std::uint32_t, true>(v); }
    constexpr ByteWriter& be64(std::uint64_t v) noexcept { return give<std::uint64_t, true>(v); }

    ByteWriter& bytes(bytes_view src) noexcept {
        if (!ok_ || !fits(b_.size(), pos_, src.size())) { ok_ = false; return *this; }
        if (!src.empty()) std::memmove(b_.data() + pos_, src.data(), src.size());
        pos_ += src.size();
        return *this;
    }
    ByteWriter& zeros(std::size_t n) noexcept {
        if (!ok_ || !fits(b_.size(), pos_, n)) { ok_ = false; return *this; }
        std::memset(b_.data() + pos_, 0, n);
        pos_ += n;
        return *this;
    }

private:
    template <class T, bool Big>
    constexpr ByteWriter& give(T v) noexcept {
        if (!ok_ || !fits(b_.size(), pos_, sizeof(T))) { ok_ = false; return *this; }
        detail::store<T, Big>(b_.data() + pos_, v);
        pos_ += sizeof(T);
        return *this;
    }
    bytes_mut b_;
    std::size_t pos_;
    bool ok_;
};

}  // namespace zel
