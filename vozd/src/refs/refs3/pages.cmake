# Pages, views, block and read caches, table roots.
