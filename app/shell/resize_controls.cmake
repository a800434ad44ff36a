# controls: the size boxes under the bar and the bar's slider classes.
