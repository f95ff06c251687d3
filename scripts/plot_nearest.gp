# plot_nearest.gp: draws the output of testzorvat. Run it where nearest.dat
# lies (gnuplot plot_nearest.gp); it writes nearest.svg beside it.
#
# Each record of nearest.dat is a query line, its answer's line and a blank
# line, so a record is a two-point block: "with lines" joins each query to its
# answer and nothing else, point 0 of each block is the query and point 1 the
# answer.

set terminal svg size 720,760 dynamic font "sans,12" background rgb "white"
set output "nearest.svg"

set title "testzorvat: 250 random queries and the nearest stored point to each"
set size ratio -1
set xrange [-1000:1000]
set yrange [-1000:1000]
set xtics 500
set ytics 500
set grid lc rgb "#e0e0e0"
set key below horizontal

plot "nearest.dat" with lines lw 1 lc rgb "#9a9a9a" title "query to its answer", \
     "" every ::0::0 with points pt 7 ps 0.45 lc rgb "#1f77b4" title "query", \
     "" every ::1::1 with points pt 6 ps 0.9 lw 1.2 lc rgb "#d62728" title "nearest stored point"
