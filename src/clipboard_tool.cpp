#include "clipboard_tool.h"
