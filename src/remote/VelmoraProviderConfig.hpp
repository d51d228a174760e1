#pragma once

#include <string>

namespace velmora {

// Pallas's configuration text with the "velmora" provider entry under
// "providers:" set to the four lines naming the service, added where missing
// and replaced where present. Every other line stays as it was; line breaks
// become "\n" and the text ends with one. Applying it to its own result
// changes nothing.
std::string upsertVelmoraProvider(const std::string& text, const std::string& serviceBaseURL);

}  // namespace velmora
