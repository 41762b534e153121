set terminal pngcairo size 1400,1650 font 'Sans,10'
set output 'latest.png'
set multiplot layout 3,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set xtics rotate by -35 left noenhanced
set key top left
set rmargin 22
set logscale y
set yrange [0.2:10]
set ytics (0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10)
set title 'Single stream, relative to the floor relay of the same path (1 = floor)'
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc rgb 'black' front
plot 'latest.dat' index 0 using 2:xtic(1) title 'up', '' index 0 using 3 title 'down'
set title 'Targets: measured over required (1 or more = met)'
plot 'latest.dat' index 1 using 2:xtic(1) title 'margin' lc rgb '#2a7f62'
set title '40 streams at once: total MB/s (pools behind haproxy beside the peers)'
unset arrow 1
set yrange [*:*]
set ytics autofreq
plot 'latest.dat' index 2 using 2:xtic(1) title 'MB/s' lc rgb '#3b6ea5'
unset multiplot
