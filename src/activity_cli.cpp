#include "activity_cli.h"
