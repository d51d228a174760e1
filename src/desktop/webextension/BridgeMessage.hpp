#pragma once

// The one message the page's process sends the view for a bridge post that
// passed the frame test: parameters "(ssbs)" = handler name, the body as JSON
// text, whether the frame is the main frame, the frame's security origin.
#define VELMORA_BRIDGE_MESSAGE_NAME "velmora.bridge-message"
#define VELMORA_BRIDGE_MESSAGE_FORMAT "(ssbs)"
// The extension's initialisation data, "(ss)": handler name, trusted origin.
#define VELMORA_BRIDGE_SETTINGS_FORMAT "(ss)"
