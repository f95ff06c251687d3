// bare_includes.cpp: the include style of earlier releases, by bare name,
// which keeps working for this release through the second include folder.
#include "MultiQEL.h"
#include "QEL.h"
#include "kd_search.h"
#include "kd_split.h"
#include "kd_tree.h"
#include "kdgeom.h"
#include "nn.h"

int BareIncludesCircleCode() { return Zorvat::TOPO_S1; }
