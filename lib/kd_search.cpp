#include "kd_search.h"
