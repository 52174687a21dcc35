#include "session/http/endpoint.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/app_data.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace veltrom::session::http {

// Generated from the system's root certificate package (see cmake/trust_anchors.cmake).
extern const char kBuiltinTrustAnchors[];
extern const std::size_t kBuiltinTrustAnchorCount;

namespace {

struct Endpoint {
  std::mutex mutex;
  std::string base_url{kApiBaseUrl};
  std::optional<TrustAnchors> anchors;  // none: the built-in set
};

std::atomic<std::size_t> checks{0};

Endpoint& endpoint() {
  static Endpoint instance;
  return instance;
}

}  // namespace

std::string api_base_url() {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  return e.base_url;
}

void set_api_base_url(std::string base_url) {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  e.base_url = std::move(base_url);
}

std::expected<std::string, std::string> check_api_base_url(std::string_view base_url) {
  // Scheme and host are compared in lower case; the rest of an origin is ":" and digits.
  const std::string written = text::ascii_lower(base_url);
  std::string_view before_port = written;
  std::optional<std::string_view> port;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (const std::size_t colon = written.rfind(':'); colon != std::string::npos) {
    const std::string_view after = std::string_view(written).substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), digit)) {
      before_port = std::string_view(written).substr(0, colon);
      port = after;
    }
  }
  const auto url = text::parse_web_url(before_port);
  if (!url || !url->host) return std::unexpected(std::string("not an absolute URL with a host"));
  if (url->scheme != "https") return std::unexpected("the REST client speaks https only, not " + url->scheme);
  // A host with a final dot ("localhost.", "127.0.0.1.") is not the name the service's
  // certificate and Host header carry, and may not resolve at all. The parser drops the final dot
  // of an IPv4 address, so the host is also looked at as written: after the scheme and any user
  // part, before the port, path, query or fragment. These come first, so that no other text
  // quotes the host with its dot.
  std::string_view written_host;
  if (constexpr std::string_view kScheme = "https://"; written.starts_with(kScheme)) {
    written_host = std::string_view(written).substr(kScheme.size());
    written_host = written_host.substr(0, written_host.find_first_of("/?#\\"));
    if (const std::size_t at = written_host.rfind('@'); at != std::string_view::npos) {
      written_host.remove_prefix(at + 1);
    }
    if (!written_host.starts_with('[')) written_host = written_host.substr(0, written_host.find(':'));
  }
  const std::string& host = *url->host;
  if (written_host.ends_with('.') || host.ends_with('.')) {
    return std::unexpected(std::string("the host ends with a dot; write it without the final dot"));
  }
  // Nor is a name with an empty label anywhere else ("a..b", ".example.com").
  if (!host.starts_with('[') && (host.starts_with('.') || host.find("..") != std::string::npos)) {
    return std::unexpected(std::string("the host has an empty label (a dot at its start or two dots in a row)"));
  }
  std::string origin = "https://" + host;
  if (before_port != origin || (port && port->empty())) {
    return std::unexpected("not an origin of the form " + origin + "[:port] (no path, query, user part or final /)");
  }
  if (!port) return origin;
  std::uint32_t value = 0;
  for (char c : *port) value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  if (value == 0 || value > 65535) return std::unexpected(std::string("the port must be 1 to 65535"));
  return origin + ":" + std::to_string(value);
}

namespace {

// What a client makes of a PEM text, loaded as libcurl's OpenSSL back end loads its CA text: all
// blocks are read at once with PEM_X509_INFO_read_bio, which fails as a whole when one of them
// does not decode. libcurl then puts the certificates and revocation lists into a certificate
// store, which refuses nothing that decoded (it fails only when memory runs out); that step costs
// the square of their number, so the check leaves it out.
struct Loaded {
  bool ok = false;
  std::size_t certificates = 0;
  bool unreadable_key = false;  // a certificate parsed, but its public key cannot be read
};

// No password is asked for: a block that needs one does not load.
int no_password(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct InfosFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

Loaded load_pem(std::string_view pem) {
  Loaded loaded;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return loaded;
  const std::unique_ptr<STACK_OF(X509_INFO), InfosFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();  // what a failure left is not to be seen by the next TLS call of this thread
  if (!infos) return loaded;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      // libcurl loads such a certificate, and then fails every TLS exchange whose chain meets it
      // ("decode error").
      if (X509_get0_pubkey(info->x509) == nullptr) {
        ERR_clear_error();
        loaded.unreadable_key = true;
        return loaded;
      }
      ++loaded.certificates;
    }
  }
  loaded.ok = true;
  return loaded;
}

// Whether a block of this label goes into the certificate store: a certificate or a revocation
// list, by the names the loader decodes as such.
bool stored(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CRL";
}

// What one read of OpenSSL's PEM reader (PEM_read_bio) at a BIO's position came to: the label of
// the block it read, or none when it read none; then whether it stopped for want of a BEGIN line
// (at the end of the text). Any other stop is on a block it cannot read: without its END line,
// with nothing in it, or whose base64 does not decode.
struct PemRead {
  std::optional<std::string> label;
  bool no_start_line = false;
};

PemRead read_pem_block(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  PemRead read;
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 0) {
    read.label = name;
  } else {
    const unsigned long error = ERR_peek_last_error();
    read.no_start_line = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();  // what a failure left is not to be seen by the next TLS call of this thread
  return read;
}

// One block of a text as OpenSSL's reader finds it.
struct PemBlock {
  // The part of the text the reader took for it: from where the block before it ended (or the
  // text's start), lines outside the blocks included, to its END line. Read alone, it is read as
  // it is within the whole.
  std::string_view text;
  // Its label: the one the reader read, or when it could not read the block, the one on the line
  // it took for its BEGIN line. The loader stops on a block the reader cannot read and fails as a
  // whole.
  std::string label;
  bool read = false;  // the reader read it
};

// OpenSSL's PEM reader going through a text block by block, as PEM_X509_INFO_read_bio, the
// loader libcurl uses, goes through it. After a block it cannot read, it goes on from where that
// read stopped. The text is read once: what names a block the reader cannot read is noted as the
// reader goes, and only the few lines that may be its BEGIN line are read again.
class PemReader {
 public:
  explicit PemReader(std::string_view pem)
      : pem_(pem), bio_(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
    if (!bio_) return;
    BIO_set_callback_ex(bio_.get(), note_line);
    BIO_set_callback_arg(bio_.get(), reinterpret_cast<char*>(this));
  }
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;

  // The next block; none once the reader finds no further BEGIN line (at_end) or reads nothing
  // more at all.
  std::optional<PemBlock> next() {
    if (done_ || !bio_) return std::nullopt;
    from_ = at_;
    maybe_begin_lines_.clear();
    PemRead read = read_pem_block(bio_.get());
    if (read.no_start_line) at_end_ = true;
    if (read.no_start_line || at_ == from_) {
      done_ = true;
      return std::nullopt;
    }
    const std::string_view text = pem_.substr(from_, at_ - from_);
    if (read.label) return PemBlock{.text = text, .label = std::move(*read.label), .read = true};
    return PemBlock{.text = text, .label = unread_label()};
  }

  // The reader came to the end of the text: it found no BEGIN line after the last block.
  bool at_end() const { return at_end_; }

 private:
  // A line the reader took, where it lies in the text.
  struct Line {
    std::size_t begin = 0;
    std::size_t size = 0;
  };

  // The label of the block the last read could not read: the one on the line the reader took for
  // its BEGIN line, the first line of the read that the reader takes for one when it reads that
  // line as it did there (as the first line of a read, or after another line: only on the first
  // does it pass over a byte order mark). None when no line is.
  std::string unread_label() const {
    for (const Line& line : maybe_begin_lines_) {
      std::string alone = line.begin == from_ ? std::string() : std::string("\n");
      alone.append(pem_.substr(line.begin, line.size));
      const std::unique_ptr<BIO, BioFree> part(BIO_new_mem_buf(alone.data(), static_cast<int>(alone.size())));
      if (part && !read_pem_block(part.get()).no_start_line) {
        return begin_line_label(pem_.substr(line.begin, line.size));
      }
    }
    return {};
  }

  // Whether the reader may take a line for a BEGIN line: it takes none that does not start with
  // "-----BEGIN", or with a byte order mark and that. What it does to a line before it looks
  // (passing over that mark, cutting white space and control characters from the end) leaves
  // such a start as it was.
  static bool may_begin(std::string_view line) {
    constexpr std::string_view kBegin = "-----BEGIN";
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    return line.starts_with(kBegin);
  }

  // The label on a line that the reader took for a BEGIN line: between "-----BEGIN " and the last
  // "-----". Before them may come a byte order mark; after, only what the reader strips from a
  // line's end (white space and control characters, and where char is signed, bytes over 0x7F).
  static std::string begin_line_label(std::string_view line) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    const std::size_t begin = line.find(kBegin);
    const std::size_t tail = line.rfind("-----");
    if (begin == std::string_view::npos || tail == std::string_view::npos || tail < begin + kBegin.size()) return {};
    return std::string(line.substr(begin + kBegin.size(), tail - begin - kBegin.size()));
  }

  // Follows the reader through the text, which it takes with BIO_gets alone, line by line (a
  // line longer than its buffer in pieces): where it is, and which lines of the current read may
  // be its BEGIN line.
  static long note_line(BIO* bio, int oper, const char* /*argp*/, size_t /*len*/, int /*argi*/, long /*argl*/, int ret,
                        size_t* processed) {
    if (oper == (BIO_CB_GETS | BIO_CB_RETURN) && ret > 0 && processed != nullptr) {
      auto* reader = reinterpret_cast<PemReader*>(BIO_get_callback_arg(bio));
      const Line line{reader->at_, *processed};
      reader->at_ += *processed;
      if (may_begin(reader->pem_.substr(line.begin, line.size))) reader->maybe_begin_lines_.push_back(line);
    }
    return ret;
  }

  std::string_view pem_;
  std::unique_ptr<BIO, BioFree> bio_;
  std::size_t from_ = 0;                 // where the last read began
  std::size_t at_ = 0;                   // where the reader is
  std::vector<Line> maybe_begin_lines_;  // the lines of the last read that may be its BEGIN line
  bool at_end_ = false;
  bool done_ = false;
};

// What a block holds, by its label, as it is named to the user.
std::string kind_of(std::string_view label) {
  if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE") return "certificate";
  if (label == "X509 CRL") return "revocation list";
  if (label.find("PRIVATE KEY") != std::string_view::npos) return "private key";
  std::string named = "\"";
  named.append(label).append("\" block");
  return named;
}

// A text's blocks as the loader finds them, from one walk of OpenSSL's reader through it.
struct PemWalk {
  // The certificates and revocation lists up to the first block the reader cannot read: it
  // decodes each block's base64, but no certificate. The count, and the walk, stop at the first
  // block past kMaxTrustAnchorCertificates.
  std::size_t stored = 0;
  // The reader came to the end of the text and read every block. When it stops on a block it
  // cannot read, the loader stops there too, and fails as a whole: nothing after that block is
  // loaded.
  bool to_the_end = false;
  // Each block the reader found, past one it cannot read too: its text, the kind of its label,
  // and whether the reader read it. A block is named by its place among all those of its kind.
  struct Block {
    std::string_view text;
    std::string kind;
    bool read = false;
  };
  std::vector<Block> blocks;
};

PemWalk walk_pem(std::string_view pem) {
  PemWalk walk;
  PemReader reader(pem);
  bool all_read = true;
  while (std::optional<PemBlock> block = reader.next()) {
    all_read = all_read && block->read;
    if (all_read && stored(block->label) && ++walk.stored > kMaxTrustAnchorCertificates) return walk;
    walk.blocks.push_back({block->text, kind_of(block->label), block->read});
  }
  walk.to_the_end = all_read && reader.at_end();
  return walk;
}

// The first block of a walked text that does not load, named by its kind and its place among the
// blocks of that kind: the block the reader cannot read, or that the loader fails alone; none
// when each loads alone.
std::optional<std::string> first_block_not_loaded(const PemWalk& walk) {
  for (std::size_t i = 0; i < walk.blocks.size(); ++i) {
    const PemWalk::Block& block = walk.blocks[i];
    const Loaded alone = block.read ? load_pem(block.text) : Loaded{};
    if (alone.ok) continue;
    std::size_t place = 0;
    std::size_t of = 0;
    for (std::size_t j = 0; j < walk.blocks.size(); ++j) {
      if (walk.blocks[j].kind != block.kind) continue;
      ++of;
      if (j <= i) ++place;
    }
    const std::string named = block.kind + " " + std::to_string(place) + " of " + std::to_string(of);
    return named + (alone.unreadable_key ? ": its key cannot be read" : " cannot be loaded");
  }
  return std::nullopt;
}

// A count as the texts give it, with a comma between groups of three digits ("18,000").
std::string with_thousands(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

constexpr std::string_view kTooLarge = "more than 8,000,000 bytes, the most the client loads";
static_assert(kMaxTrustAnchorBytes == 8'000'000, "kTooLarge gives the limit");

}  // namespace

std::expected<std::size_t, std::string> check_trust_anchors(std::string_view pem) {
  checks.fetch_add(1, std::memory_order_relaxed);
  if (pem.size() > kMaxTrustAnchorBytes) return std::unexpected(std::string(kTooLarge));
  // libcurl puts certificates and revocation lists into one store: they count together, before
  // any is decoded.
  const PemWalk walk = walk_pem(pem);
  if (walk.stored > kMaxTrustAnchorCertificates) {
    return std::unexpected(with_thousands(walk.stored) + " certificates and revocation lists, more than the " +
                           with_thousands(kMaxTrustAnchorCertificates) + " the client can load in time");
  }
  // Where the reader stopped short of the end, the loader fails there as well.
  const Loaded whole = walk.to_the_end ? load_pem(pem) : Loaded{};
  if (!whole.ok) {
    return std::unexpected(first_block_not_loaded(walk).value_or("the PEM text cannot be loaded as a whole"));
  }
  if (whole.certificates == 0) return std::unexpected(std::string("no PEM certificate in it can be loaded"));
  return whole.certificates;
}

std::size_t trust_anchor_checks() { return checks.load(std::memory_order_relaxed); }

std::expected<TrustAnchors, std::string> checked_trust_anchors(std::string pem) {
  auto checked = check_trust_anchors(pem);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return TrustAnchors(std::move(pem), *checked);
}

std::expected<TrustAnchors, std::string> read_trust_anchor_file(const std::string& path) {
  // A name holds no NUL; the system would read it only up to the first.
  if (path.find('\0') != std::string::npos) return std::unexpected(core::os_error_text(EINVAL));
  auto pem = core::read_regular_file(path, kMaxTrustAnchorBytes);
  if (!pem) {
    if (pem.error() == EFBIG) return std::unexpected(std::string(kTooLarge));
    if (pem.error() == EINVAL) return std::unexpected(std::string("not a regular file (a pipe, a device or a socket)"));
    return std::unexpected(core::os_error_text(pem.error()));
  }
  if (pem->empty()) return std::unexpected(std::string("the file is empty"));
  return checked_trust_anchors(std::move(*pem));
}

TrustAnchors trust_anchors() {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  // The built-in set is embedded by the build, which the tests hold to check_trust_anchors.
  return e.anchors ? *e.anchors : TrustAnchors(std::string(builtin_trust_anchors()), builtin_trust_anchor_count());
}

void set_trust_anchors(TrustAnchors anchors) {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  e.anchors = std::move(anchors);
}

std::string_view builtin_trust_anchors() { return kBuiltinTrustAnchors; }

std::size_t builtin_trust_anchor_count() { return kBuiltinTrustAnchorCount; }

}  // namespace veltrom::session::http
