# orvjobs, the developer program over the job databases, and its tests.
