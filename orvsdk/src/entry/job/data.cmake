# The jobs database: jobs, network shares, notification accounts.
