/*
 * Puts the shared rules for secrets in front of the storage itself: the public calls check size
 * and encoding, then hand over to the virtual read, write and erase of the concrete store. A
 * secret is measured before it is written and checked for UTF-8 after it is read. The in-memory
 * store at the end implements the three virtual calls on a map, taking its mutex in each of them.
 */
#include "platform/credential_store.hpp"

namespace veltrom::platform {

namespace {

// Length of a UTF-8 text in UTF-16 code units (a malformed byte counts as one unit).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts its lead byte as one unit, so `i` never
    // passes the end.
    if (i + len > text.size()) len = 1;
    // Four-byte sequences encode code points above U+FFFF, which take a surrogate pair in UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((c >> 5) == 0x6) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach; ED A0 80 decodes to U+D800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, CredentialError> CredentialStore::get(std::string_view service,
                                                                                std::string_view user) {
  auto secret = read(service, user);
  // A read error and an absent entry both skip the check and are returned unchanged.
  if (secret && *secret && !valid_utf8(**secret)) {
    return std::unexpected(CredentialError{CredentialError::Kind::BadData, "Data is not UTF-8 encoded"});
  }
  return secret;
}

std::expected<void, CredentialError> CredentialStore::set(std::string_view service, std::string_view user,
                                                          std::string_view secret) {
  // 1,280 ASCII characters give exactly 2,560 bytes and pass, 1,281 give 2,562 and fail. A
  // four-byte character uses up 4 of those bytes.
  if (utf16_units(secret) * 2 > kMaxSecretUtf16Bytes) {
    return std::unexpected(CredentialError{CredentialError::Kind::TooLong,
                                           "Attribute 'password encoded as UTF-16' is longer than platform limit of " +
                                               std::to_string(kMaxSecretUtf16Bytes) + " chars"});
  }
  return write(service, user, secret);
}

std::expected<bool, CredentialError> CredentialStore::remove(std::string_view service, std::string_view user) {
  return erase(service, user);
}

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read(std::string_view service,
                                                                                       std::string_view user) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view service, std::string_view user,
                                                                  std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_[{std::string(service), std::string(user)}] = std::string(secret);
  return {};
}

std::expected<bool, CredentialError> MemoryCredentialStore::erase(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  // The map holds at most one entry per pair, so the count is 0 or 1.
  return entries_.erase({std::string(service), std::string(user)}) > 0;
}

}  // namespace veltrom::platform
