#include "tool_args.h"
