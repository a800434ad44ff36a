# layout: the partition bar's geometry and its segment layers.
