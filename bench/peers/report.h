// report.h: turns the result lines of many cell runs into the benchmark page
// and the gnuplot inputs for its pictures.
#ifndef ZORVAT_BENCH_PEERS_REPORT_H
#define ZORVAT_BENCH_PEERS_REPORT_H

namespace zbench {

// argv: --report RAW OUT.md PLOTDIR SVGDIR [--machine TEXT] [--mode TEXT]
// [--reps N] [--revision TEXT]. RAW holds the lines printed by cell runs (other lines are
// ignored); every figure on the page is the median over a cell's runs.
// PLOTDIR receives one gnuplot script per space (with its data) that draws
// SVGDIR/<space>.svg. Returns the process exit status.
int reportMain(int argc, char** argv);

}  // namespace zbench

#endif  // ZORVAT_BENCH_PEERS_REPORT_H
