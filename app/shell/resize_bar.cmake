# bar: the partition bar.
