#include "activity_tool.h"
