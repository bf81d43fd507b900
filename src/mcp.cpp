#include "mcp.h"
