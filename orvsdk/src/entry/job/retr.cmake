# Reading a stored job back, deleting it, and protecting the job databases
# of a restored Windows partition.
