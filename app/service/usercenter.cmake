# usercenter.
