// JSON text for the client tool's machine-readable output.
#ifndef CLIENT_JSON_H
#define CLIENT_JSON_H

#include <string>
#include <string_view>

namespace ostrevel {

// Appends `bytes` as a JSON string literal, quotes included. Valid UTF-8
// passes unchanged; '"', '\\' and control bytes are escaped; each byte that
// is not part of valid UTF-8 becomes the escape \udcXX (XX its value), the
// lossless "surrogate escape" that decoders such as Python's can turn back
// into the original bytes.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace ostrevel

#endif  // CLIENT_JSON_H
