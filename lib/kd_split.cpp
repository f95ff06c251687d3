#include "kd_split.h"
