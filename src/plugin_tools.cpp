#include "plugin_tools.h"
