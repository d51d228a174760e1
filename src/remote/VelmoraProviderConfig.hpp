#pragma once

#include <string>

namespace velmora {

// Whether `upsertVelmoraProvider` can edit the text: false when the top-level
// "providers:" key carries an inline value other than an empty "[]" or "{}"
// (a flow mapping, a scalar, an anchor…), which a line-based edit cannot
// extend without rewriting what the user wrote.
bool canUpsertVelmoraProvider(const std::string& text);

// Pallas's configuration text with the "velmora" provider entry under
// "providers:" set to the four lines naming the service, added where missing
// and replaced where present. An empty inline "providers: []" or
// "providers: {}" becomes a block holding the entry. Every other line stays as
// it was; line breaks become "\n" and the text ends with one. Applying it to
// its own result changes nothing. Text it cannot edit
// (`canUpsertVelmoraProvider` false) comes back unchanged.
std::string upsertVelmoraProvider(const std::string& text, const std::string& serviceBaseURL);

}  // namespace velmora
