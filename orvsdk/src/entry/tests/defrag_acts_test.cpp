// Defragmentation acts over the model of images: placeholder replaced below.
