#include "ask_tool.h"
