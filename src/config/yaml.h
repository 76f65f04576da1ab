// The text form of the model (qova.yaml): encoding and decoding only, with no
// defaults, completion or checks (Load and Save add those).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qova::config {

// Encodes the model as block YAML: keys in model order, keys marked "omitted
// when empty" left out when empty, every other key written (an empty list as
// [], a record without written keys as {}). Text that a YAML 1.1 or 1.2
// reader would not read back as the same text (off, yes, 8.10, 0755, null,
// "" ...) is double-quoted. Error: text that is not valid UTF-8.
Result<std::string> marshal(const Config& cfg);

// Decodes YAML text into an empty Config. Keys the model does not define are
// ignored; a YAML null reads as empty text, 0, false or an absent record.
// Errors ("line L, column C: <field path>: <problem>"): malformed YAML, a
// value of the wrong kind, a key given twice in one mapping, a top level that
// is not a mapping, or aliases that expand far beyond the text's own size.
// Never throws. When `unknown` is given it receives the field path of every
// ignored key ("server.colour", "sites[1].alias"), in document order.
Result<Config> unmarshal(std::string_view text, std::vector<std::string>* unknown = nullptr);

}  // namespace qova::config
