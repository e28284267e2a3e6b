#include "corvane_desktop/family_chat.hpp"
