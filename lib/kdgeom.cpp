#include "kdgeom.h"
