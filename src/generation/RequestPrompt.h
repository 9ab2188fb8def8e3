#pragma once

// The user-message text of a request is GenerationRequest::userPrompt() (the
// text form ends with the source text, the screenshot form with fixed guidance
// on reading the attached image). Defined in RequestPrompt.cpp.

#include "generation/GenerationTypes.h"
