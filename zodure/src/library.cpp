// liborvengine_zodure is assembled from zodure_impl and orv_stub1_base; the
// exported names are listed in exports.map.
