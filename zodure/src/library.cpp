// liborvengine_zodure is assembled from zodure_impl; the
// exported names are listed in exports.map.
