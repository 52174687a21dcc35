#pragma once

// The trust and safety requests: `trust_fetch` runs one `TrustOp` (on the wire an object with
// the member "op" naming the operation beside its fields, or an array of the name and the fields
// by position; the encryption and guidelines requests also come as {"<name>": {fields}}) through
// the shared operation runner. Bug reports and evidence and avatar files go
// out as multipart uploads, the other operations as JSON requests. Every request is sent once:
// an HTTP 401 is answered as it came, without a refresh.

#include <optional>
#include <string>

#include "dispatch/command_table.hpp"
#include "json/read.hpp"
#include "ops/op_reader.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"
#include "session/http/upload.hpp"

namespace veltrom::commands {

// The table of the trust operations, in their fixed order.
const ops::TableRef& trust_ops();

// A file handed over by the page: its name and type as given, its bytes as base64 text. Read
// from an object or from an array of the three texts in this order.
struct EvidenceFile {
  std::string filename;
  std::string mime;
  std::string data_b64;
};
json::Result<EvidenceFile> read_evidence_file(const json::Value& v);

// A multipart request of the family: its path, its text fields in order, its file (sent last).
struct TrustUpload {
  std::string path;
  session::http::TextFields fields;
  std::optional<session::http::UploadFile> file;
};
// The upload of a bug report, an evidence file or an avatar, after its file was decoded
// ("file too large", "invalid file encoding"); a program fault for the other operations.
ops::Checked<TrustUpload> build_trust_upload(const ops::Operation& op);

void register_trust_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
